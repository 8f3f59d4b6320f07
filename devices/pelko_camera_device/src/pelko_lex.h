// The Pelko variant of the devices' token reader, in the form this module reads texts with: a state
// made over a text, then one token after another (names, integers, and ".", "-" and line feed as
// punctuation).
//
// Threads/Owns: a state belongs to its caller and reads a text the caller keeps alive.
#pragma once

#include <stdint.h>

#include "kov/devices/lex.h"

namespace kov::pelko {

using LexState = devices::lex_state;
using devices::LEX_END;
using devices::LEX_ERROR;
using devices::LEX_INT;
using devices::LEX_PUNCT;
using devices::LEX_TOK;

// A state over the length characters of text, or over a zero-terminated text.
inline LexState lex_begin(const char* text, uint32_t length) {
  LexState s;
  devices::lex_begin(&s, text, length);
  return s;
}
inline LexState lex_begin(const char* text) {
  LexState s;
  devices::lex_begin(&s, text);
  return s;
}

inline int32_t lex_next(LexState* state) { return devices::pelko::lex_next(state); }

}  // namespace kov::pelko
