// Text description of a segment: one station per line (or per ';'), so a
// test or the demo sets up a bus in one line:
//
//   3 dp ident=0x1234 in=4 out=2
//   4 dp ident=0x0815 cfg=13,23 dpv1 obj=0/1:0A0B ssadelay=200
//   10 pa device="PT 100" manufacturer=42 serial=4711
//   1 master state=ready
//   20 fdl silent
//
// Each station: address (0..126), type (dp, pa, master, fdl), then keys.
//   any type: silent, negative[=ue|rr|rs|<number>]
//   dp, pa:   ident=<n> (required for dp; pa defaults to 0x9700), in=<bytes>,
//             out=<bytes>, cfg=<hex>, inputs=<hex>, diag=<hex> (extended),
//             dpv1[=yes|no], maxlen=<1..240>, c2=<connections>,
//             ssa[=yes|no], ssadelay=<ms>, obj=<slot>/<index>:<hex> (repeatable)
//   pa:       manufacturer=<n>, device=, serial=, sw=, hw=, tag=, descriptor=,
//             message=, date= (texts, quoted when they hold blanks),
//             dirsplit=<bytes per directory object>
//   master:   state=inring|ready|notready
// Numbers are decimal or 0x-hex. Hex byte strings are pairs of digits,
// optionally separated by commas ("13,23" or "1323"). '#' starts a comment.
#pragma once

#include "Simulation/Segment/SegmentTypes.h"

#include <optional>
#include <string>
#include <string_view>

namespace sim::segment {

// The stations of a description, or nullopt with `error` set to
// "line N: station A: what is wrong".
std::optional<std::vector<StationConfig>> ParseDescription(std::string_view text, std::string* error);

} // namespace sim::segment
