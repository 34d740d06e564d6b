// The main dialog's side of the refresh handshake, for running the applet's
// workers headless: it waits for the worker in rounds of one second and, at
// each round, answers a pending refresh request as the dialog's progress
// loop does (redraw, then the done event).
//
//   HANDLE worker = app.StartScan(status);
//   olvane::testing::RefreshResponder responder(app, [&] { trees.push_back(Slots(app)); });
//   responder.RunUntilEnded(worker);
#pragma once

#include "ControlPanel/OlvaneApp.h"

#include <functional>
#include <string>
#include <vector>

namespace olvane::testing {

class RefreshResponder {
public:
    // `redraw` runs for each request, while the worker waits for the answer.
    explicit RefreshResponder(COlvaneApp& app, std::function<void()> redraw = {});

    // Serves requests until the thread has ended, then closes its handle.
    // Returns the number of requests answered.
    int RunUntilEnded(HANDLE worker);

private:
    COlvaneApp& m_app;
    std::function<void()> m_redraw;
};

// What the tree would show: the board numbers and names of the table's nodes.
struct TableEntry {
    int slot;
    std::u16string name;
    DWORD typeId;
    DWORD state;
    friend bool operator==(const TableEntry&, const TableEntry&) = default;
};
std::vector<TableEntry> TableOf(const COlvaneApp& app);

} // namespace olvane::testing
