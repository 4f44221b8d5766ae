#pragma once
// Script text as it is shown to a person: relaylink's one function for odd
// text (relaylink/shown_text.h), under the panel's own names.

#include "relaylink/shown_text.h"

namespace relaypanel {

using relaylink::quotedText;
using relaylink::shownText;

} // namespace relaypanel
