// The channel's IQuamberCommunication over the objects of simulated
// stations; answers are queued and delivered by Deliver() from a thread of
// its own, as the channel's event thread answers.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Ui/UiThread.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmBstr.h"
#include "Simulation/Segment/PaDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace axtest {

// A null BSTR becomes an empty string, so a null invoke ID or reference is handled as "".
inline std::u16string Str(BSTR text) { return text ? std::u16string(text) : std::u16string(); }

class FakeCommunication final : public plat::com::ComObject<IQuamberCommunication> {
public:
    // Simulated objects by bus address. A connect to an address missing here is refused the same
    // way as one listed in `refusing`.
    std::map<BYTE, std::vector<sim::segment::Dpv1Object>> stations;
    std::set<BYTE> refusing;   // answer the connect with a transaction error
    std::set<BYTE> silent;     // never answer the connect
    // References passed to AbortConnection, in call order. Aborting queues no answer.
    std::vector<std::u16string> aborted;
    // Every read's slot and index, in order, including reads answered with an error.
    std::vector<std::pair<BYTE, BYTE>> reads;
    // Only the latest write's value is kept; writes queue no answer.
    std::u16string lastWrite;
    // Counts each Connect, silent and refused ones included.
    size_t connects = 0;

    HRESULT Connect(BSTR invokeId, BYTE address, BYTE, IQuamberCommunicationEvents* callback) override
    {
        ++connects;
        const std::u16string id = Str(invokeId);
        // The reference is a fixed prefix plus two digits of a counter: the first connect gets
        // "…01". The 100th gets "00", and the 101st repeats "01", replacing that entry in
        // m_callbacks.
        const std::u16string reference = u"00000000-0000-0000-0000-0000000000" + Two(++m_references);
        // Each connection answers through the callback it was opened with.
        m_callback = plat::com::ComPtr<IQuamberCommunicationEvents>(callback);
        m_callbacks[reference] = m_callback;
        if (silent.count(address)) {
            m_silentConnects.push_back(id);
            return S_OK;
        }
        // A refused connect leaves m_address as it was.
        if (refusing.count(address) || !stations.count(address)) {
            Queue([id](IQuamberCommunicationEvents& e) {
                e.TransactionError(CCmBstr(id.c_str()), LONG(0xE0000041), 0x0181, 0x80, 0, 0);
            });
        } else {
            // One address is shared by every connection: reads go to the station of the last
            // accepted connect, whatever reference they carry.
            m_address = address;
            Queue([id, reference](IQuamberCommunicationEvents& e) {
                e.ConnectComplete(CCmBstr(id.c_str()), CCmBstr(reference.c_str()), 240);
            });
        }
        return S_OK;
    }
    HRESULT Disconnect(BSTR, BSTR) override { return S_OK; }
    HRESULT AbortConnection(BSTR reference) override
    {
        aborted.push_back(Str(reference));
        return S_OK;
    }
    HRESULT Read(BSTR invokeId, BSTR reference, BYTE slot, BYTE index) override
    {
        reads.push_back({slot, index});
        // The answer goes through the callback the reference was opened with; an unknown reference
        // keeps the current one.
        if (auto known = m_callbacks.find(Str(reference)); known != m_callbacks.end())
            m_callback = known->second;
        const std::u16string id = Str(invokeId);
        // operator[] adds an empty object list for an address not in `stations`, so such a read
        // ends in the error below.
        for (const sim::segment::Dpv1Object& o : stations[m_address]) {
            if (o.slot == slot && o.index == index) {
                // Each byte becomes two uppercase hex digits, high nibble first: bytes 0x0A, 0xF3
                // give "0AF3".
                std::u16string hex;
                for (uint8_t b : o.data) {
                    hex += u"0123456789ABCDEF"[b >> 4];
                    hex += u"0123456789ABCDEF"[b & 15];
                }
                Queue([id, hex](IQuamberCommunicationEvents& e) {
                    e.ReadComplete(CCmBstr(id.c_str()), CCmBstr(hex.c_str()));
                });
                return S_OK;
            }
        }
        Queue([id](IQuamberCommunicationEvents& e) {
            e.TransactionError(CCmBstr(id.c_str()), E_FAIL, 0, 0x80, 0xB0, 0);
        });
        return S_OK;
    }
    HRESULT Write(BSTR, BSTR, BYTE, BYTE, BSTR value) override
    {
        lastWrite = Str(value);
        return S_OK;
    }

    // Delivers queued answers from another thread (and the answers they
    // lead to) until none is left, serving the GUI thread meanwhile.
    void Deliver()
    {
        std::atomic<bool> done{false};
        plat::clock::Thread worker([&] {
            for (;;) {
                Answer answer;
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    if (m_answers.empty())
                        break;
                    answer = std::move(m_answers.front());
                    m_answers.pop_front();
                }
                answer.call(*answer.callback.Get());
            }
            done = true;
        });
        // The GUI thread keeps handling events while the worker calls back, so callbacks that need
        // that thread can finish. The worker is joined only afterwards.
        plat::ui::PumpEventsUntil([&] { return done.load(); }, 30000);
        worker.join();
    }
    // Fails the connects left unanswered, as a channel going offline
    // does; a client waiting for them lets go of its connection then.
    void FailSilentConnects()
    {
        // exchange empties the list, so a second call fails nothing. These answers go through the
        // callback current now, via Queue.
        for (const std::u16string& id : std::exchange(m_silentConnects, {}))
            Queue([id](IQuamberCommunicationEvents& e) {
                e.TransactionError(CCmBstr(id.c_str()), LONG(0xE0000041), 0x0181, 0x80, 0, 0);
            });
        Deliver();
    }
    // Answers queued but not yet delivered.
    size_t Pending()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_answers.size();
    }

private:
    // Keeps the last two decimal digits: 7 gives "07", 123 gives "23".
    static std::u16string Two(int n) { return {char16_t(u'0' + n / 10 % 10), char16_t(u'0' + n % 10)}; }
    void Queue(std::function<void(IQuamberCommunicationEvents&)> answer)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Each answer keeps the callback current at queue time, so switching m_callback later does
        // not redirect it.
        m_answers.push_back({m_callback, std::move(answer)});
    }

    struct Answer {
        plat::com::ComPtr<IQuamberCommunicationEvents> callback;
        std::function<void(IQuamberCommunicationEvents&)> call;
    };
    // Guards only m_answers; every other member is touched without it.
    std::mutex m_lock;
    std::deque<Answer> m_answers;
    plat::com::ComPtr<IQuamberCommunicationEvents> m_callback;
    std::map<std::u16string, plat::com::ComPtr<IQuamberCommunicationEvents>> m_callbacks;
    std::vector<std::u16string> m_silentConnects;
    BYTE m_address = 0;
    int m_references = 0;
};

} // namespace axtest
