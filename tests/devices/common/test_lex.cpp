// The token reader in both variants: each row reads one text to its end and lists the tokens met.
#include <gtest/gtest.h>

#include <string>

#include "kov/devices/lex.h"

using namespace kov::devices;

namespace {

// The tokens of a text as "kind:text" ("kind=value" for integers), up to and including the end kind or
// an error.
template <class Rules>
std::string tokens(const std::string& text) {
  lex_state s;
  lex_begin(&s, text.data(), text.size());
  std::string out;
  for (int guard = 0; guard < 64; ++guard) {
    const int32_t kind = lex_next_as<Rules>(&s);
    EXPECT_EQ(s.kind, kind);
    if (!out.empty()) out += ' ';
    if (kind == LEX_INT)
      out += "2=" + std::to_string(s.value) + "'" + s.text + "'";
    else if (kind == Rules::end_kind)
      out += "end";
    else
      out += std::to_string(kind) + ":" + s.text;
    if (kind == Rules::end_kind || kind == LEX_ERROR) break;
  }
  return out;
}

struct Case {
  const char* text;
  const char* vq;
  const char* pelko;
};

TEST(TokenReader, BothVariantsReadTheSameTexts) {
  const std::string n63(63, 'a'), n64(64, 'b');
  const Case cases[] = {
      {"  42", "2=42'42' end", "2=42'42' end"},
      {"0x1F", "2=31'0x1F' end", "2=31'0x1F' end"},
      {"0X", "2=0'0x' end", "2=0'0x' end"},
      {"0Xab7g", "2=2743'0xab7' 1:g end", "2=2743'0xab7' 1:g end"},
      {"007", "2=7'007' end", "2=7'007' end"},
      {"x0 -3", "1:x0 2=3'3' end", "1:x0 3:- 2=3'3' end"},
      {"vbin.disc", "1:vbin 1:disc end", "1:vbin 3:. 1:disc end"},
      {"a\nb", "1:a 1:b end", "1:a 3:\n 1:b end"},
      {"gain_max=4;", "1:gain_max 2=4'4' end", "1:gain_max 2=4'4' end"},
      {"\t\r\f", "end", "end"},
      {"", "end", "end"},
      // The value wraps at 32 bits.
      {"4294967297", "2=1'4294967297' end", "2=1'4294967297' end"},
      {"0xFFFFFFFF", "2=-1'0xFFFFFFFF' end", "2=-1'0xFFFFFFFF' end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens<VqLexRules>(c.text), c.vq);
    EXPECT_EQ(tokens<PelkoLexRules>(c.text), c.pelko);
  }
  // A name of 63 characters is read; one of 64 is an error.
  EXPECT_EQ(tokens<VqLexRules>(n63 + " 1"), "1:" + n63 + " 2=1'1' end");
  EXPECT_EQ(tokens<PelkoLexRules>(n64), "0:" + std::string(63, 'b'));
  EXPECT_EQ(tokens<VqLexRules>(n64), "0:" + std::string(63, 'b'));
}

TEST(TokenReader, SpanEndsAndStates) {
  // A name that ends the span leaves the position at the end: the next call reports the end.
  const char text[] = "abc,def";
  lex_state s;
  lex_begin(&s, text, 3);
  EXPECT_EQ(vq::lex_next(&s), LEX_TOK);
  EXPECT_EQ(s.position, s.end);
  EXPECT_EQ(vq::lex_next(&s), LEX_VQ_END);
  EXPECT_EQ(pelko::lex_next(&s), LEX_END);
  EXPECT_EQ(s.start, text);
  // An integer text longer than the token text keeps its first 63 digits.
  const std::string digits(80, '1');
  lex_begin(&s, digits.c_str());
  EXPECT_EQ(vq::lex_next(&s), LEX_INT);
  EXPECT_EQ(std::string(s.text), std::string(63, '1'));
  EXPECT_EQ(s.position, s.end);
  EXPECT_EQ(vq::lex_next(nullptr), 0);
  EXPECT_EQ(pelko::lex_next(nullptr), 0);
  lex_begin(&s, nullptr);
  EXPECT_EQ(vq::lex_next(&s), LEX_VQ_END);
}

}  // namespace
