#pragma once
// The words for what a switching script step did. pendrel-check lists a run
// with them before any relay moves, and relayctl prints each step with them as
// it runs, so the same step always reads the same in both:
//
//   1:1   "11110000..."  cards R1..R4 get 240 0 0 0, holding 1000 ms (interval at 1:34)
//   2:1   "Pause"        passed over: no pattern; the next item in 1000 ms
//   3:1   "Stop"         Stop: the run halts, the relays keep the last pattern
//
// An interval item's value is said by intervalWords alone, also the one that
// does not fit the step timer's signed 32 bits.

#include "relaypanel/core/switching_script.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relaypanel {

// What the step took its item for: "pattern", "stop", "endl" or "other".
const char* kindWord(ItemKind kind);

// How the run goes on after a step: "goes", "stopped", "stalled", "end of
// file", "open failed", "loops done", or "not due" for a step that did nothing.
const char* runWord(StepOutcome::Run run);

// The step in a word or two: "pattern" or "passed over" when the run goes on
// after it, else runWord.
const char* stepWord(const StepOutcome& outcome);

// Where an item starts: "3:1" (line and column from 1).
std::string placeWords(const ScriptItemText& item);

// An item's text as a step shows it: at most kShownItemCharacters characters
// (shown_text.h), "(empty)" for an empty item.
inline constexpr std::size_t kShownItemCharacters = 34;
std::string itemWords(std::string_view text);

// What an interval item comes to: "250 ms", "0 ms", "-5 ms", or, for nothing,
// "a value beyond the 32-bit range of milliseconds".
std::string intervalWords(std::optional<std::int32_t> valueMs);

// The interval item of a pattern step and what it comes to:
// interval "0.4" at 1:34 comes to 0 ms (the place only when withPlace).
// Empty when the step read no interval item.
std::string intervalClause(const StepOutcome& outcome, bool withPlace = true);

// What the step did, in one sentence (the examples above).
std::string stepSentence(const StepOutcome& outcome);

} // namespace relaypanel
