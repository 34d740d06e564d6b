// The language document is the one document the DTM shares between
// threads, for reading only: several threads look texts up at once.
#include "Quamber/Xml/tests/LanguageFileSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace xmltest;

TEST_F(LanguageFileTest, SeveralThreadsLookTextsUpAtOnce)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const char* key = kDtmKeys[(t * 7 + i) % std::size(kDtmKeys)];
                if (Text(key, u"en").empty() || Text("log_reasonprefix", t % 2 ? u"de" : u"en").empty())
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
