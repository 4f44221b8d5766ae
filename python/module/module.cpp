// relaybench._relaybench: the C++ bench session and bench file for Python.
// The package (relaybench/) puts its Python face on these; every rule lives
// in the C++ cores, so Python, relayctl and pendrel-check never disagree.

#include "benchfile/bench_file.h"
#include "python/core/bench_session.h"
#include "python/core/session_error.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <ctime>

namespace py = pybind11;
using pybench::BenchSession;
using pybench::ErrorKind;
using pybench::SessionError;

namespace {

// Maps a kind to the name of its class in relaybench.errors. Usage gives null, so raise() sets
// ValueError instead. Other, like any value the switch does not name, gives the base "Error".
const char* errorClass(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Usage:
        return nullptr;
    case ErrorKind::BenchFile:
        return "BenchFileError";
    case ErrorKind::LibraryMissing:
        return "LibraryMissing";
    case ErrorKind::PortBusy:
        return "PortBusy";
    case ErrorKind::LineBusy:
        return "LineBusy";
    case ErrorKind::StateUnusable:
        return "StateUnusable";
    case ErrorKind::LineLost:
        return "LineLost";
    case ErrorKind::Interlock:
        return "InterlockError";
    case ErrorKind::UnknownState:
        return "UnknownStateError";
    case ErrorKind::ModuleSilent:
        return "ModuleSilent";
    case ErrorKind::Closed:
        return "ClosedError";
    case ErrorKind::Script:
        return "ScriptError";
    case ErrorKind::Other:
        break;
    }
    return "Error";
}

// The exception of relaybench.errors for a SessionError, with its details as
// attributes.
void raise(const SessionError& e)
{
    // raise() runs inside the exception translator registered in the module, where the Python
    // error indicator is set instead of returning an object.
    const char* name = errorClass(e.kind);
    if (!name) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return;
    }
    // Imports the module and looks up the class at each raise, then constructs the exception with
    // the message as its only argument.
    py::object cls = py::module_::import("relaybench.errors").attr(name);
    py::object error = cls(e.what());
    switch (e.kind) {
    case ErrorKind::BenchFile:
        error.attr("path") = e.path;
        error.attr("line") = e.line ? py::object(py::int_(e.line)) : py::object(py::none());
        error.attr("column") = e.column ? py::object(py::int_(e.column)) : py::object(py::none());
        break;
    case ErrorKind::Interlock:
        error.attr("rules") = e.rules;
        break;
    case ErrorKind::UnknownState:
        error.attr("cards") = e.cards;
        break;
    case ErrorKind::Script:
        error.attr("path") = e.path;
        error.attr("line") = e.line ? py::object(py::int_(e.line)) : py::object(py::none());
        error.attr("column") = e.column ? py::object(py::int_(e.column)) : py::object(py::none());
        break;
    case ErrorKind::ModuleSilent:
        error.attr("queries") = e.queries;
        break;
    default:
        break;
    }
    // Any kind, not only Script, can carry the run's report. It is attached as "result" through
    // RunResult's registration below.
    if (e.run)
        error.attr("result") = py::cast(*e.run);
    // Sets the class and the ready-made instance, so the attributes set above reach the Python
    // handler.
    PyErr_SetObject(cls.ptr(), error.ptr());
}

// Only the exact lowercase words are accepted. Anything else, such as "Keep", becomes a Usage
// error, which is ValueError in Python.
pybench::OnClose onCloseOf(const std::string& text)
{
    if (text == "keep")
        return pybench::OnClose::Keep;
    if (text == "safe")
        return pybench::OnClose::Safe;
    if (text == "off")
        return pybench::OnClose::Off;
    throw SessionError(ErrorKind::Usage,
                       "on_close is \"keep\", \"safe\" or \"off\", not \"" + text + "\"");
}

// Keep breaks out of the switch into the final return, so it shares the "keep" result with any
// value not listed.
const char* onCloseText(pybench::OnClose onClose)
{
    switch (onClose) {
    case pybench::OnClose::Keep:
        break;
    case pybench::OnClose::Safe:
        return "safe";
    case pybench::OnClose::Off:
        return "off";
    }
    return "keep";
}

// Gives one list entry per card in order, with None where a card's byte is not known.
py::list cardList(const benchfile::CardStates& cards)
{
    py::list out;
    for (const auto& c : cards)
        out.append(c ? py::object(py::int_(*c)) : py::object(py::none()));
    return out;
}

// Requires exactly kCards entries. A known byte must lie in 0..255, and None stays unknown. For
// example, [1, None, 0, 255] is accepted, while [256, 0, 0, 0] or a list of three throws a Usage
// error.
benchfile::CardStates cardsOf(const std::vector<std::optional<int>>& cards)
{
    if (cards.size() != benchfile::kCards)
        throw SessionError(ErrorKind::Usage, "four relay bytes (or None), cards 1 to 4");
    benchfile::CardStates out;
    for (int c = 0; c < benchfile::kCards; ++c) {
        if (cards[c] && (*cards[c] < 0 || *cards[c] > 255))
            throw SessionError(ErrorKind::Usage, "a relay byte is 0 to 255");
        out[c] = cards[c];
    }
    return out;
}

benchfile::BenchFile loadBenchFile(const std::string& path)
{
    auto loaded = benchfile::BenchFile::load(path);
    // load() returns either the file or an error. The error's path and place are copied onto the
    // SessionError, so raise() can give them as attributes.
    if (const auto* e = std::get_if<benchfile::BenchFileError>(&loaded)) {
        SessionError failure(ErrorKind::BenchFile, e->text());
        failure.path = e->path;
        failure.line = e->place.line;
        failure.column = e->place.column;
        throw failure;
    }
    // Moves the file out of the variant instead of copying it.
    return std::move(std::get<benchfile::BenchFile>(loaded));
}

// An input event as the package's Event takes it:
// (input, on, received_ns or None, delay_ns or None).
py::object eventTuple(const std::optional<pybench::InputEvent>& e)
{
    // No event gives None rather than a tuple of four.
    if (!e)
        return py::none();
    const auto orNone = [](const std::optional<std::int64_t>& v) {
        return v ? py::object(py::int_(*v)) : py::object(py::none());
    };
    return py::make_tuple(e->input, e->on, orNone(e->receivedNs), orNone(e->delayNs));
}

// Called while the session waits for the line: Ctrl-C gets its chance.
void checkSignals()
{
    // Called from C++ while the GIL is released, so it takes the GIL back first.
    // PyErr_CheckSignals runs Python's signal handlers, and an exception from one, such as
    // KeyboardInterrupt from Ctrl-C, is carried out through the session's wait as
    // error_already_set.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

std::int64_t deadlineAfter(double seconds)
{
    // !(seconds >= 0) rejects NaN as well as negative values. The one-year cap keeps seconds *
    // 1e9, about 3.2e16 at most, well inside int64_t.
    if (!(seconds >= 0) || seconds > 365.0 * 24 * 3600)
        throw SessionError(ErrorKind::Usage, "timeout is 0 or more seconds (at most a year)");
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The deadline is absolute nanoseconds on CLOCK_MONOTONIC, so a change to the wall clock does
    // not move it. For example, timeout 1.5 gives now + 1'500'000'000.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec
        + static_cast<std::int64_t>(seconds * 1e9);
}

} // namespace

PYBIND11_MODULE(_relaybench, m)
{
    m.doc() = "relaybench's C++ cores: the bench session and the bench file";

    // Only a SessionError is handled here. Any other exception propagates out of the translator
    // and is left to pybind11's other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const SessionError& e) {
            raise(e);
        }
    });

    py::class_<benchfile::BenchFile>(m, "BenchFile")
        .def_static("load", &loadBenchFile, py::arg("path"),
                    "Reads a bench file; raises relaybench.BenchFileError with path, line and "
                    "column.")
        .def_property_readonly("path", &benchfile::BenchFile::path)
        .def_property_readonly("relays",
                               [](const benchfile::BenchFile& b) {
                                   py::dict out;
                                   for (const auto& r : b.relays())
                                       out[py::str(r.name)] = r.relay.text();
                                   return out;
                               })
        .def_property_readonly("inputs",
                               [](const benchfile::BenchFile& b) {
                                   py::dict out;
                                   for (const auto& i : b.inputs())
                                       out[py::str(i.name)] = i.input;
                                   return out;
                               })
        .def_property_readonly("interlocks",
                               [](const benchfile::BenchFile& b) {
                                   py::dict out;
                                   for (const auto& lock : b.interlocks()) {
                                       py::list members;
                                       for (const auto& relay : lock.members)
                                           members.append(relay.text());
                                       // Maps each interlock name to the list of its members'
                                       // "card.relay" texts.
                                       out[py::str(lock.name)] = members;
                                   }
                                   return out;
                               })
        .def_property_readonly("safe_state",
                               [](const benchfile::BenchFile& b) {
                                   py::list out;
                                   for (int byte : b.safeState())
                                       out.append(byte);
                                   return out;
                               })
        .def_property_readonly("safe_given", &benchfile::BenchFile::safeGiven)
        .def(
            "relay_of",
            [](const benchfile::BenchFile& b, const std::string& text) {
                std::string error;
                const auto relay = b.relayOf(text, error);
                if (!relay)
                    throw SessionError(ErrorKind::Usage, error);
                return relay->text();
            },
            py::arg("text"), "\"card.relay\" of a relay name (or of \"card.relay\" itself).")
        .def(
            "input_of",
            [](const benchfile::BenchFile& b, const std::string& text) {
                std::string error;
                const auto input = b.inputOf(text, error);
                if (!input)
                    throw SessionError(ErrorKind::Usage, error);
                return *input;
            },
            py::arg("text"), "The input number of an input name (or of a number).")
        .def(
            "breaks",
            [](const benchfile::BenchFile& b, const std::vector<std::optional<int>>& cards) {
                std::vector<std::string> out;
                // Validates the four bytes through cardsOf first, then turns each break that
                // check() returns into the bench file's own description.
                for (const auto& br : b.check(cardsOf(cards), {true, true, true, true}))
                    out.push_back(b.describe(br));
                return out;
            },
            py::arg("cards"),
            "The interlocks four relay bytes (None where not known) break, described.");

    // A read-only view whose fields are copied out on each access.
    py::class_<pybench::SwitchReport>(m, "SwitchReport")
        .def_readonly("cards", &pybench::SwitchReport::cards)
        .def_readonly("first_byte_ns", &pybench::SwitchReport::firstByteNs)
        .def_readonly("line_free_ns", &pybench::SwitchReport::lineFreeNs)
        .def_readonly("line_free_from_library", &pybench::SwitchReport::lineFreeFromLibrary);

    using pybench::ScriptRunReport;
    py::class_<ScriptRunReport>(m, "RunResult",
                                "What bench.run_script() did: how the run ended, its steps, the "
                                "patterns sent and those that went out late.")
        .def_readonly("path", &ScriptRunReport::path)
        .def_readonly("end", &ScriptRunReport::end)
        .def_readonly("steps", &ScriptRunReport::steps)
        .def_readonly("patterns", &ScriptRunReport::patterns)
        .def_readonly("loops", &ScriptRunReport::loops)
        .def_readonly("late", &ScriptRunReport::latePatterns)
        .def_property_readonly("max_late",
                               [](const ScriptRunReport& r) { return r.longestLateNs / 1e9; })
        .def_property_readonly(
            "late_steps",
            [](const ScriptRunReport& r) {
                py::list out;
                for (const auto& l : r.late)
                    out.append(py::make_tuple(l.step, l.line, l.column, l.lateNs / 1e9));
                return out;
            })
        .def_readonly("late_summary", &ScriptRunReport::lateSummary)
        .def_property_readonly("last_pattern",
                               [](const ScriptRunReport& r) -> py::object {
                                   // None when the run left no known pattern. Otherwise it is a
                                   // list of the four card bytes.
                                   if (!r.lastPattern)
                                       return py::none();
                                   py::list out;
                                   for (int b : *r.lastPattern)
                                       out.append(b);
                                   return out;
                               })
        .def_readonly("warnings", &ScriptRunReport::warnings)
        .def("__repr__", [](const ScriptRunReport& r) {
            // Gives, for example, "<relaybench.RunResult a.txt: stop, 40 steps, 12 patterns, 0
            // late>".
            return "<relaybench.RunResult " + r.path + ": " + r.end + ", " + std::to_string(r.steps)
                + " steps, " + std::to_string(r.patterns) + " patterns, "
                + std::to_string(r.latePatterns) + " late>";
        });

    py::class_<BenchSession>(m, "Session")
        .def(py::init([](const std::string& port, const std::optional<std::string>& benchFile,
                         const std::string& onClose, bool assumeOff,
                         std::optional<double> lockTimeout) {
                 pybench::SessionOptions options;
                 options.port = port;
                 // With no bench file given, the session receives an empty string.
                 options.benchFile = benchFile.value_or("");
                 options.onClose = onCloseOf(onClose);
                 options.assumeOff = assumeOff;
                 // A negative or NaN lock_timeout is refused, and None is passed on unchanged.
                 if (lockTimeout && !(*lockTimeout >= 0))
                     throw SessionError(ErrorKind::Usage, "lock_timeout is 0 or more seconds");
                 options.lockTimeoutSeconds = lockTimeout;
                 // The wait for the line's lock gives Ctrl-C its chance.
                 auto whileWaiting = [] {
                     py::gil_scoped_acquire gil;
                     if (PyErr_CheckSignals() != 0)
                         throw py::error_already_set();
                 };
                 // The GIL is released only after every Python argument has been converted, and it
                 // is held again when the guard ends, before pybind11 wraps the new session.
                 py::gil_scoped_release released;
                 return std::make_unique<BenchSession>(std::move(options), whileWaiting);
             }),
             py::arg("port"), py::arg("bench_file"), py::arg("on_close"), py::arg("assume_off"),
             py::arg("lock_timeout"))
        .def("close", &BenchSession::close, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("is_open", &BenchSession::isOpen)
        .def("set", &BenchSession::set, py::arg("relays"), py::call_guard<py::gil_scoped_release>())
        .def("set_cards", &BenchSession::setCards, py::arg("cards"),
             py::call_guard<py::gil_scoped_release>())
        .def("off", &BenchSession::off, py::call_guard<py::gil_scoped_release>())
        .def("pattern", &BenchSession::pattern, py::arg("bits"),
             py::call_guard<py::gil_scoped_release>())
        .def("safe", &BenchSession::safe, py::call_guard<py::gil_scoped_release>())
        .def("inputs", &BenchSession::inputs, py::call_guard<py::gil_scoped_release>())
        .def("take_events",
             [](BenchSession& s) {
                 // Keeps the GIL for the whole call because it builds Python objects itself.
                 py::list out;
                 for (const auto& e : s.takeEvents())
                     out.append(eventTuple(e));
                 return out;
             })
        .def(
            "next_event",
            [](BenchSession& s, double timeout) {
                // The timeout is checked and turned into a deadline before the wait starts, so a
                // bad value raises before anything waits.
                const std::int64_t deadline = deadlineAfter(timeout);
                std::optional<pybench::InputEvent> e;
                {
                    py::gil_scoped_release released;
                    // Only the wait runs without the GIL. The tuple is built after the block, with
                    // the GIL held again.
                    e = s.nextEvent(deadline, checkSignals);
                }
                return eventTuple(e);
            },
            py::arg("timeout"))
        .def(
            "wait_for",
            [](BenchSession& s, int input, bool on, double timeout) {
                const std::int64_t deadline = deadlineAfter(timeout);
                std::optional<pybench::InputEvent> e;
                {
                    py::gil_scoped_release released;
                    e = s.waitFor(input, on, deadline, checkSignals);
                }
                return eventTuple(e);
            },
            py::arg("input"), py::arg("on"), py::arg("timeout"))
        .def(
            "switch_and_expect",
            [](BenchSession& s, const std::vector<std::pair<std::string, bool>>& relays, int input,
               bool on, double within) {
                std::pair<pybench::SwitchReport, std::optional<pybench::InputEvent>> r;
                {
                    py::gil_scoped_release released;
                    // The pair is filled without the GIL, and both halves are converted to Python
                    // after the block. The report becomes a SwitchReport object.
                    r = s.switchAndExpect(relays, input, on, within, checkSignals);
                }
                return py::make_tuple(r.first, eventTuple(r.second));
            },
            py::arg("relays"), py::arg("input"), py::arg("on"), py::arg("within"))
        .def(
            "run_script",
            [](BenchSession& s, const std::string& path, std::optional<int> loops,
               std::optional<double> timeout, bool strict, bool realtime) {
                pybench::ScriptRunOptions options;
                options.path = path;
                options.loops = loops;
                options.timeoutSeconds = timeout;
                options.strict = strict;
                options.realtime = realtime;
                // The report is returned by value while the GIL is released and converted to a
                // RunResult only after the guard ends.
                py::gil_scoped_release released;
                return s.runScript(options, checkSignals);
            },
            py::arg("path"), py::arg("loops"), py::arg("timeout"), py::arg("strict"),
            py::arg("realtime"))
        .def_property_readonly("running", &BenchSession::running)
        .def_property_readonly("last_switch",
                               [](const BenchSession& s) {
                                   // Copies the last switch into a new SwitchReport object, or
                                   // gives None when there is none.
                                   return s.lastSwitch() ? py::cast(*s.lastSwitch())
                                                         : py::object(py::none());
                               })
        .def_property_readonly_static("event_byte_ns",
                                      [](py::object) { return BenchSession::eventByteNs(); })
        .def_property_readonly("state", [](const BenchSession& s) { return cardList(s.state()); })
        .def_property_readonly("port", &BenchSession::port)
        .def_property_readonly("mode_text", &BenchSession::modeText)
        .def_property_readonly("line_keys", &BenchSession::lineKeys)
        .def_property_readonly("on_close",
                               [](const BenchSession& s) { return onCloseText(s.onClose()); })
        .def_property_readonly(
            "bench_file", [](const BenchSession& s) { return s.benchFile(); },
            py::return_value_policy::copy);
}
