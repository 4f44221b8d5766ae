/*
 * Turns a recorded trace into text on out, or into a Value Change Dump. Without a dump path, the
 * whole trace goes to decodeTrace. With one, the trace is read twice: a scan gives the VcdWriter
 * its signals, then a rewind lets each happening be fed to the writer. A trace with no event is
 * read once more only for its report, and no dump is begun. The dump file is committed only after
 * the second reading, and only when the trace was a trace, held bytes and read without error.
 */
#include "benchsim/simcore/decode_command.h"

#include "benchsim/simcore/trace_input.h"
#include "benchsim/simcore/vcd_writer.h"
#include "benchsim/simcore/written_file.h"

namespace benchsim {

int decodeCommand(const std::string& trace, const std::string& vcd, std::ostream& out,
                  std::ostream& errors)
{
    std::string reason;
    auto input = TraceInput::open(trace, reason);
    if (!input) {
        errors << "benchsim: --decode: cannot read " << trace << ": " << reason << "\n";
        return 1;
    }
    if (vcd.empty())
        return decodeTrace(input->reader(), trace, out, errors);

    // The dump declares its signals before any change, so a first pass finds
    // the ports the trace names.
    if (!input->seekable()) {
        errors << "benchsim: --vcd: " << trace
               << " is a pipe: the dump reads the trace twice, so it needs a file\n";
        return 1;
    }
    const TraceScan scan = scanTrace(input->reader());
    if (!input->rewind()) {
        errors << "benchsim: --vcd: cannot read " << trace << " a second time\n";
        return 1;
    }
    // Nothing to draw (no event, or no trace at all): no dump is begun, not
    // even on standard output.
    if (!scan.anyEvent) {
        // The handler does nothing: this reading only lets reportTrace name unreadable or torn
        // lines. The "holds no event" line is added just when that report found nothing wrong
        // (status 0), and the status is 1 either way.
        const TraceSummary summary = readTrace(input->reader(), [](const LineHappening&) {});
        if (reportTrace(summary, "benchsim: --decode: " + trace + ": ", errors) == 0)
            errors << "benchsim: --vcd: " << trace << " holds no event: no dump written\n";
        return 1;
    }
    auto file = WrittenFile::open(vcd, reason);
    if (!file) {
        errors << "benchsim: --vcd: cannot write " << vcd << ": " << reason << "\n";
        return 1;
    }
    // With "-" the dump goes to out, and the file opened above is never committed.
    std::ostream& dump = vcd == "-" ? out : file->stream();
    VcdWriter writer(dump, scan);
    const TraceSummary summary
        = readTrace(input->reader(), [&writer](const LineHappening& h) { writer.take(h); });
    writer.finish();
    const int status = reportTrace(summary, "benchsim: --decode: " + trace + ": ", errors);
    if (summary.notATrace || summary.bytes == 0 || summary.readError != 0)
        return status; // nothing worth a dump: OUT stays as it was
    if (writer.latened() > 0)
        errors << "benchsim: --vcd: " << writer.latened()
               << " changes drawn later than their time stamp (the trace's times go back "
                  "there: several processes wrote it)\n";
    if (vcd != "-") {
        if (const auto failure = file->commit()) {
            errors << "benchsim: --vcd: cannot write " << vcd << ": " << *failure << "\n";
            return 1;
        }
    } else {
        // Flushing before testing the stream makes a write error on standard output show up here,
        // so it can still turn the status into 1.
        dump.flush();
        if (!dump) {
            errors << "benchsim: --vcd: cannot write to standard output\n";
            return 1;
        }
    }
    return status;
}

} // namespace benchsim
