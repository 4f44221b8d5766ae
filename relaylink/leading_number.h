#pragma once
// The leading number of a text, as operators type it into an assignment box and
// as the switching script writes its intervals.
//
// Blanks, tabs and line feeds anywhere in the text are passed over; then come an
// optional sign, decimal digits with at most one decimal point (always the full
// stop, whatever the locale), and an optional exponent: E or e, an optional sign
// and digits. Reading ends at the first character that cannot continue the
// number. A text that does not begin with a number, and an empty text, read 0.
// So "1 2" reads 12, "2,5" reads 2, "1E3" reads 1000, "x1" reads 0.
//
// Values beyond the range of a double read as plus or minus infinity, values too
// small for it as 0; no input has undefined behaviour. The text is read in one
// pass and only the first 800 significant digits are converted (any nonzero
// digit beyond them still counts for the rounding), so a pasted megabyte costs
// one scan and gives the value the whole number has.

#include <string_view>

namespace relaylink {

double leadingNumber(std::string_view text);

} // namespace relaylink
