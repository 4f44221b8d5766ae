/*
 * Turns a control's name into a pixel point from the programs' layout tables, and drives a started
 * program through an XvfbDisplay. The free functions parse the name and look up its rectangle.
 * ProgramWindow keeps the display by reference, so the display must outlive it. It resolves the
 * main window once and reuses it for each click and close request. Message boxes are found by the
 * program's name and the main window by its title.
 */
#include "tests/support/program_window.h"

#include "formbase/twips.h"
#include "inputbridge/core/input_module.h"
#include "inputbridge/window/form1_layout.h"
#include "relaypanel/window/panel_layout.h"

#include <stdexcept>
#include <vector>

namespace relaybench::testing {

namespace {

using formbase::TwipsRect;
using formbase::twipsToPixels;

constexpr ProgramLook kPendrel{"Pendrel", "Relais Interface Out"};
constexpr ProgramLook kSorbel{"Sorbel", "Tarvik und Relais-Interface"};

// The number after prefix in name ("Check12" -> 12), written as the windows
// write it: digits only, no leading zero; nothing otherwise or beyond last.
std::optional<int> numberAfter(std::string_view name, std::string_view prefix, int first, int last)
{
    // "Check12" with prefix "Check" gives 12. "Check012", "Check1234" and a bare "Check" give
    // nothing, as does any number outside first..last.
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < first || value > last)
        return std::nullopt;
    return value;
}

// A check box or an option button takes its click at the indicator, at its
// left; its text (if any) may be shorter than the control.
PixelPoint atIndicator(const TwipsRect& r)
{
    // The point is seven pixels in from the left edge and halfway down, whatever the control's
    // width.
    return {twipsToPixels(r.left) + 7, twipsToPixels(r.top) + twipsToPixels(r.height) / 2};
}

PixelPoint atMiddle(const TwipsRect& r)
{
    return {twipsToPixels(r.left) + twipsToPixels(r.width) / 2,
            twipsToPixels(r.top) + twipsToPixels(r.height) / 2};
}

std::optional<PixelPoint> pendrelPoint(std::string_view name)
{
    if (const auto n = numberAfter(name, "Check", 1, relaypanel::kCheckCount)) {
        // Check numbers run across the cards: Check1 is card 1, bit 0, and Check(kBitsPerCard + 1)
        // is card 2, bit 0.
        const int card = (*n - 1) / relaypanel::kBitsPerCard + 1;
        const int bit = (*n - 1) % relaypanel::kBitsPerCard;
        return atIndicator(relaypanel::checkBoxTwips(card, bit));
    }
    // Pendrel's port buttons are clicked at their indicator, unlike Sorbel's, which are clicked at
    // their middle.
    for (const auto& port : relaypanel::kPortButtons)
        if (name == port.name)
            return atIndicator(port.twips);
    if (name == "Command1")
        return atMiddle(relaypanel::kCommand1Twips);
    if (name == "Command2")
        return atMiddle(relaypanel::kCommand2Twips);
    if (const auto card = numberAfter(name, "Label", 1, relaypanel::kCardCount))
        return atMiddle(relaypanel::rowLabelTwips(*card));
    return std::nullopt;
}

std::optional<PixelPoint> sorbelPoint(std::string_view name)
{
    for (const auto& port : inputbridge::kPortButtons)
        if (name == port.name)
            return atMiddle(port.twips);
    // Sorbel numbers these controls from 0: Check1_0 up to Check1_(kInputCount - 1).
    if (const auto i = numberAfter(name, "Check1_", 0, inputbridge::kInputCount - 1))
        return atIndicator(inputbridge::checkBoxTwips(*i));
    if (const auto r = numberAfter(name, "Text1_", 0, inputbridge::kTextCount - 1))
        return atMiddle(inputbridge::textBoxTwips(*r));
    if (const auto r = numberAfter(name, "Label1_", 0, inputbridge::kTextCount - 1))
        return atMiddle(inputbridge::relayLabelTwips(*r));
    return std::nullopt;
}

std::map<std::string, std::string> environmentOf(const XvfbDisplay& display,
                                                 const ProgramSetup& setup)
{
    // setup.environment is merged last, so its entries override these two and the port variables
    // as well.
    std::map<std::string, std::string> env{{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}};
    for (int n = 1; n <= 4; ++n) {
        // An empty port becomes a path that does not exist, for example
        // /nonexistent/relaybench-com3 for COM3, so opening that port fails.
        const std::string& port = setup.ports[static_cast<std::size_t>(n - 1)];
        env["RELAYBENCH_COM" + std::to_string(n)]
            = port.empty() ? "/nonexistent/relaybench-com" + std::to_string(n) : port;
    }
    for (const auto& [key, value] : setup.environment)
        env[key] = value;
    return env;
}

ChildStreams streamsOf(const ProgramSetup& setup)
{
    ChildStreams streams;
    // Only standard error and the directory are set; every other stream setting keeps its
    // ChildStreams default.
    streams.err = setup.standardError;
    streams.directory = setup.directory;
    return streams;
}

} // namespace

const ProgramLook& lookOf(WindowProgram program)
{
    // Any value other than Pendrel gives Sorbel's look.
    return program == WindowProgram::Pendrel ? kPendrel : kSorbel;
}

std::optional<PixelPoint> clickPoint(WindowProgram program, std::string_view objectName)
{
    return program == WindowProgram::Pendrel ? pendrelPoint(objectName) : sorbelPoint(objectName);
}

ProgramWindow::ProgramWindow(const XvfbDisplay& display, WindowProgram program,
                             const std::string& path, ProgramSetup setup)
    : m_display(display)
    , m_program(program)
    , m_process(path, std::vector<std::string>{}, environmentOf(display, setup), streamsOf(setup))
{ }

unsigned long ProgramWindow::window(std::chrono::milliseconds timeout)
{
    // Only a found window is kept: after a 0 result, the next call waits again for its full
    // timeout.
    if (m_window == 0)
        m_window = m_display.findWindow(look().windowTitle, timeout);
    return m_window;
}

bool ProgramWindow::waitForMessage(std::chrono::milliseconds timeout)
{
    return m_display.findWindow(look().name, timeout) != 0;
}

bool ProgramWindow::waitUntilNoMessage(std::chrono::milliseconds timeout)
{
    return m_display.waitUntilNoWindow(look().name, timeout);
}

int ProgramWindow::messagesShown() const
{
    return m_display.visibleWindows(look().name);
}

int ProgramWindow::windowsShown() const
{
    return m_display.visibleWindows(look().windowTitle);
}

bool ProgramWindow::click(std::string_view objectName)
{
    const auto point = clickPoint(m_program, objectName);
    // window() runs even when the name has no point, so an unknown name can still wait for the
    // window on the first call.
    const unsigned long id = window();
    return point && id != 0 && m_display.click(id, point->x, point->y);
}

bool ProgramWindow::pressKeys(const std::string& keys)
{
    return m_display.pressKeys(keys);
}

bool ProgramWindow::typeInto(std::string_view objectName, const std::string& text)
{
    // The click gives the box the keyboard focus (there is no window manager:
    // the keys go to the window under the pointer, which Qt hands to its
    // focus widget); ctrl+a selects what it holds, so the typing replaces it.
    if (!click(objectName) || !m_display.pressKeys("ctrl+a"))
        return false;
    // For empty text, BackSpace deletes the selection and leaves the box empty.
    return text.empty() ? m_display.pressKeys("BackSpace") : m_display.type(text);
}

bool ProgramWindow::requestClose()
{
    const unsigned long id = window();
    // If no window was found in time, nothing is asked and the result is false.
    return id != 0 && m_display.requestClose(id);
}

std::optional<int> ProgramWindow::waitForExit(std::chrono::milliseconds timeout)
{
    return m_process.waitForExit(timeout);
}

} // namespace relaybench::testing
