/*
 * Turns the demo's command-line words into an Options value and builds the help text. ParseOptions
 * walks the arguments once, taking the following word as the value of --family, --baud and
 * --seconds. It then fills in the default family and checks the forwarded flag against what the
 * family can run. The baud list from BaudRates and the family list from Families feed the parser's
 * lookups, the choice lists in its error messages and HelpText, so an entry added to either shows
 * up in all three places.
 */
#include "Tools/Demo/Options.h"

#include "Include/BusParameters.h"

#include <charconv>

namespace demo {

const std::vector<BaudRate>& BaudRates()
{
    // Ordered from slowest to fastest; FindBaud's bits table is indexed in step with this list, so
    // an entry added or moved here must be matched there.
    static const std::vector<BaudRate> rates = {
        {"9.6k", BAUDRATE_9K6},   {"19.2k", BAUDRATE_19K2}, {"45.45k", BAUDRATE_45K45}, {"93.75k", BAUDRATE_93K75},
        {"187.5k", BAUDRATE_187K5}, {"500k", BAUDRATE_500K}, {"1.5M", BAUDRATE_1M5},     {"3M", BAUDRATE_3M},
        {"6M", BAUDRATE_6M},      {"12M", BAUDRATE_12M},
    };
    return rates;
}

namespace {

std::string Lower(std::string text)
{
    // Folds only ASCII capitals, so names are matched without case and without depending on the
    // locale.
    for (char& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string Choices()
{
    std::string list;
    // The separator goes before every name but the first, giving "9.6k, 19.2k, ..." with no
    // trailing comma.
    for (const BaudRate& b : BaudRates())
        list += (list.empty() ? "" : ", ") + std::string(b.name);
    return list;
}

std::string FamilyChoices()
{
    std::string list;
    for (const FamilyInfo& f : Families())
        list += (list.empty() ? "" : ", ") + std::string(f.name);
    return list;
}

std::string ModeOneChoices()
{
    std::string list;
    // Lists only the families RunsInModeOne accepts, for the --forwarded error and help line.
    for (const FamilyInfo& f : Families())
        if (RunsInModeOne(f))
            list += (list.empty() ? "" : ", ") + std::string(f.name);
    return list;
}

// "1.5M", "1.5m", "1500k" and "1500000" all name 1.5 Mbit/s.
std::optional<BaudRate> FindBaud(const std::string& text)
{
    // bits[i] is the rate of BaudRates()[i], in bit/s.
    static const unsigned long bits[] = {9600, 19200, 45450, 93750, 187500, 500000, 1500000, 3000000, 6000000,
                                         12000000};
    const std::string want = Lower(text);
    for (size_t i = 0; i < BaudRates().size(); ++i) {
        const BaudRate& b = BaudRates()[i];
        // Three spellings match each rate: its name in any case, the bit/s number, and the whole
        // kbit/s number with "k". For 1.5M these are "1.5m", "1500000" and "1500k".
        if (want == Lower(b.name) || want == std::to_string(bits[i]) || want == std::to_string(bits[i] / 1000) + "k")
            return b;
    }
    return std::nullopt;
}

} // namespace

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error)
{
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as this option's value and moves i past it, so the loop never
        // reads the value as an option; at the end of the list it sets the error and fails.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = "option " + arg + " needs a value (see --help)";
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--keep-root") {
            o.keepRoot = true;
        } else if (arg == "--forwarded") {
            o.forwarded = true;
        } else if (arg == "--family") {
            if (!value(&v))
                return std::nullopt;
            // The name is lowered first, so "PCI" finds "pci".
            o.family = FindFamily(Lower(v));
            if (!o.family) {
                *error = "unknown board family \"" + v + "\" (choose one of: " + FamilyChoices() + ")";
                return std::nullopt;
            }
        } else if (arg == "--baud") {
            if (!value(&v))
                return std::nullopt;
            std::optional<BaudRate> b = FindBaud(v);
            if (!b) {
                *error = "baud rate \"" + v + "\" is not supported (choose one of: " + Choices() + ")";
                return std::nullopt;
            }
            // A repeated option overwrites the earlier value, so the last one counts.
            o.baud = *b;
        } else if (arg == "--seconds") {
            if (!value(&v))
                return std::nullopt;
            unsigned n = 0;
            // from_chars takes only plain decimal digits. A sign, leading space, trailing text or
            // a value too big for unsigned fails the check below, as do 0 and anything above 3600.
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 3600) {
                *error = "--seconds takes a whole number from 1 to 3600, not \"" + v + "\"";
                return std::nullopt;
            }
            o.seconds = n;
        } else {
            *error = "unknown option \"" + arg + "\" (see --help)";
            return std::nullopt;
        }
    }
    // Without --family the first entry of Families() is used.
    if (!o.family)
        o.family = &Families().front();
    // Only the V6 driver runs a USB adapter: the family implies --forwarded.
    if (OnlyInModeOne(*o.family))
        o.forwarded = true;
    // A gateway with --forwarded ends here, since RunsInModeOne never accepts it; the usb family
    // always passes, having just been forced to forwarded.
    if (o.forwarded && !RunsInModeOne(*o.family)) {
        *error = std::string("--forwarded needs a board that carries the protocol firmware (") + ModeOneChoices() +
                 "), not " + o.family->name;
        return std::nullopt;
    }
    return o;
}

std::string HelpText()
{
    std::string text =
        "usage: pb_demo [--family NAME] [--forwarded] [--baud RATE] [--seconds N] [--keep-root] [--help]\n"
        "\n"
        "Runs a PROFIBUS DP master on a simulated machine: one interface board in\n"
        "DP-master mode on a segment with three DP slaves and one PA device. The\n"
        "program uses the API library Kravel and the tool library Dremic only: it\n"
        "starts the master with Dremic's default bus parameters, scans the bus with\n"
        "slave diagnosis, exchanges cyclic data while showing the stations' inputs,\n"
        "reads one DPV1 object from the PA device and stops cleanly.\n"
        "\n"
        "The machine lives in a fresh temporary system root that is removed at the\n"
        "end, so nothing of the user's PROFIBUS_SYSTEM_ROOT is touched.\n"
        "\n"
        "options:\n"
        "  --family NAME   the board family (default pci):\n";
    // Pads each name to a 10-column field, which holds while every family name has at most 10
    // characters.
    for (const FamilyInfo& f : Families())
        text += "                    " + std::string(f.name) + std::string(10 - std::string(f.name).size(), ' ') +
                f.description + "\n";
    text += "  --forwarded     the V6 driver runs the board (operation mode 1) and the V5\n"
            "                  driver forwards the application's requests to it\n"
            "                  (" + ModeOneChoices() + "; a usb adapter always)\n";
    text += "  --baud RATE     the bus speed (default 1.5M): " + Choices() +
            "\n"
            "                  (also in bit/s, e.g. 1500000, or kbit/s, e.g. 500k)\n"
            "  --seconds N     how long to exchange cyclic data (default 5)\n"
            "  --keep-root     keep the temporary system root and print where it is\n"
            "  --help          this text\n"
            "\n"
            "Exit code 0 when every step worked; otherwise a line naming the failed\n"
            "step and its code, and exit code 1 (2 for a bad command line, 1 too when\n"
            "the output cannot be written).\n"
            "Ctrl-C (SIGINT), SIGTERM, SIGHUP or a closed output (SIGPIPE, as with\n"
            "`| head`) stops the demo as it stops at the end (master, board, drivers,\n"
            "system root) and exits with 128 + the signal (130 for Ctrl-C); a second\n"
            "Ctrl-C ends it at once. Roots left by runs that were killed are removed\n"
            "at the next start.\n";
    return text;
}

} // namespace demo
