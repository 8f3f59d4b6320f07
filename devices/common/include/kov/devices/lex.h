// The text token reader of the camera device modules: reads names and integers out of short texts
// (camera replies, data keys, configuration values).
//
// Two variants, one template: vq::lex_next reads names and integers and skips everything else; its end
// of span is kind 3. pelko::lex_next also reports ".", "-" and line feed as punctuation (kind 3); its end
// of span is kind 5, and a line feed is not a blank there.
//
//   kov::devices::lex_state s;
//   kov::devices::lex_begin(&s, reply);          // a zero-terminated text
//   if (kov::devices::vq::lex_next(&s) == kov::devices::LEX_INT) use(s.value);
//
// Threads: a state belongs to one thread; the reader keeps nothing else. Owns: nothing; the text must
// outlive the state's use.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kov::devices {

enum : int32_t {
  LEX_ERROR = 0,  // a name of 64 characters or more
  LEX_TOK = 1,    // a name: a letter, then letters, digits and '_'
  LEX_INT = 2,    // an integer: decimal, or hexadecimal after "0x" / "0X"
  LEX_VQ_END = 3,
  LEX_PUNCT = 3,  // Pelko variant: ".", "-" or line feed
  LEX_END = 5,    // Pelko variant: end of the span
};

inline constexpr size_t kLexTextSize = 64;  // the token text: at most 63 characters and a zero

struct lex_state {
  int32_t value;              // the last integer token's value (wraps at 32 bits)
  int32_t kind;               // the last token's kind
  const char* start;          // start of the span (kept for the caller)
  const char* end;            // one past the span's last character
  const char* position;       // where the next token is looked for
  char text[kLexTextSize];    // the last token's characters, zero-terminated
};

// Sets the state up for a span of length bytes; lex_begin(state, text) for a zero-terminated text (a
// null text reads as empty).
void lex_begin(lex_state* state, const char* text, size_t length);
void lex_begin(lex_state* state, const char* text);

// The variants' rules.
struct VqLexRules {
  static constexpr int32_t end_kind = LEX_VQ_END;
  static constexpr bool punctuation = false;
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
};
struct PelkoLexRules {
  static constexpr int32_t end_kind = LEX_END;
  static constexpr bool punctuation = true;
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }
};

// The next token's kind (also stored in the state); 0 for a null state.
template <class Rules>
int32_t lex_next_as(lex_state* state);

namespace vq {
inline int32_t lex_next(lex_state* state) { return lex_next_as<VqLexRules>(state); }
}  // namespace vq
namespace pelko {
inline int32_t lex_next(lex_state* state) { return lex_next_as<PelkoLexRules>(state); }
}  // namespace pelko

extern template int32_t lex_next_as<VqLexRules>(lex_state* state);
extern template int32_t lex_next_as<PelkoLexRules>(lex_state* state);

}  // namespace kov::devices
