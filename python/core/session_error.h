#pragma once
// What went wrong in a bench session, as the Python package raises it: each
// kind becomes an exception class of its own (relaybench/errors.py), with the
// reason the library, the bench file or the check gave.

#include "python/core/run_report.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pybench {

enum class ErrorKind {
    Usage, // a bad argument: ValueError
    BenchFile, // the bench file cannot be read or is not valid
    LibraryMissing, // the serial library or one of its four routines is missing
    PortBusy, // OPENCOM gave 0: the port is held by another program or does not open
    LineBusy, // another session holds the line's lock beyond the time given
    StateUnusable, // the state folder or file cannot be used
    LineLost, // the library took no byte: the line hung up, or the frame was dropped
    Interlock, // a switch breaks an interlock of the bench file; nothing was sent
    UnknownState, // single relays of a card whose state is not known; nothing was sent
    ModuleSilent, // the input module did not answer a query
    Closed, // the session is closed
    Script, // a switching script was not run, or its run ended in a fault (stall)
    Other, // anything else: relaybench.Error
};

class SessionError : public std::runtime_error {
public:
    SessionError(ErrorKind kind, const std::string& what)
        : std::runtime_error(what)
        , kind(kind)
    { }

    ErrorKind kind;
    // BenchFile, Script: where (a script's stall: its interval item).
    std::string path;
    std::size_t line = 0;
    std::size_t column = 0;
    // Interlock: the rules named, as the bench file calls them.
    std::vector<std::string> rules;
    // UnknownState: the cards refused.
    std::vector<int> cards;
    // ModuleSilent: the query bytes that got no answer.
    std::vector<int> queries;
    // A script run that ended in this error: what it did up to then.
    std::shared_ptr<const ScriptRunReport> run;
};

} // namespace pybench
