// Configuration file: INI reading and writing as the module has always done it.
#include "pelko_config.h"

#include <stdio.h>
#include <string.h>

#include "kov/platform.h"
#include "pelko_lex.h"

namespace kov::pelko {

// Turns the settings file into an IniText model and back. Reading runs from config_path through
// ini_parse and find to the token reader, which takes an integer from each value; writing builds a
// model, has ini_serialise lay out the bytes and replaces the file. Entries name their section by
// index, and index 0 is the unnamed section that holds the keys ahead of the first bracketed line.
const std::string* IniText::find(size_t section, const char* key) const {
  for (const Entry& e : entries)
    if (e.section == section && e.key == key) return &e.value;
  return nullptr;
}

IniText ini_parse(const char* text, size_t length) {
  IniText model;
  const size_t n = text ? strnlen(text, length) : 0;
  size_t section = 0, i = 0;
  auto skip_line = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Control characters and the space count as blank. The unsigned type keeps bytes from 0x80 up
    // on the text side of the test, where a signed char would be negative.
    if (c < '!') {
      ++i;
    } else if (c == ';') {
      skip_line();
    } else if (c == '[') {
      const size_t from = ++i;
      while (i < n && text[i] != ']' && text[i] != '\n') ++i;
      // i stays on the line feed, which the next round skips as a blank, and the section in force
      // does not change.
      if (i >= n || text[i] == '\n') continue;  // no "]": the line is dropped
      model.sections.emplace_back(text + from, i - from);
      section = model.sections.size() - 1;
      ++i;
    } else {
      const size_t from = i;
      while (i < n && text[i] != '=' && text[i] != '\n') ++i;
      if (i >= n || text[i] == '\n') continue;  // no "=": the line is dropped
      std::string key(text + from, i - from);
      ++i;
      while (i < n && text[i] != '\n' && static_cast<unsigned char>(text[i]) < '!') ++i;
      const size_t value_from = i;
      skip_line();
      // Trailing blanks go, the carriage return of a "\r\n" line among them: "logging= 1 \r\n"
      // gives the value "1".
      size_t value_end = i;
      while (value_end > value_from && static_cast<unsigned char>(text[value_end - 1]) < '!') --value_end;
      model.entries.push_back({section, std::move(key), std::string(text + value_from, value_end - value_from)});
    }
  }
  return model;
}

std::string ini_serialise(const IniText& model) {
  std::string out;
  for (size_t s = 0; s < model.sections.size(); ++s) {
    const size_t before = out.size();
    if (s > 0) out += "[" + model.sections[s] + "]\n";
    for (const IniText::Entry& e : model.entries)
      if (e.section == s) out += e.key + "=" + e.value + "\n";
    if (out.size() != before) out += "\n";
  }
  out.push_back('\0');
  return out;
}

std::string config_path() {
  char folder[256];
  if (kp_local_appdata(folder, sizeof folder) == 0) return std::string();
  return std::string(folder) + "/KOV/pelko_cfg.ini";
}

bool config_read(Config* config) {
  const std::string path = config_path();
  if (path.empty()) return false;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string text;
  bool read = fseek(f, 0, SEEK_END) == 0;
  const long size = read ? ftell(f) : -1;
  // An empty file and a failed ftell (-1) both stop here. The upper bound keeps value sizes within
  // the uint32_t given to lex_begin.
  read = size > 0 && static_cast<unsigned long long>(size) < (1ull << 32) && fseek(f, 0, SEEK_SET) == 0;
  if (read) {
    text.resize(static_cast<size_t>(size));
    read = fread(text.data(), 1, text.size(), f) == text.size();
  }
  fclose(f);
  if (!read) return false;
  const IniText model = ini_parse(text.data(), text.size());
  struct {
    const char* key;
    int* setting;
  } const keys[] = {{"num_usb_buffers", &config->num_usb_buffers},
                    {"logging", &config->logging},
                    {"console", &config->console}};
  for (const auto& k : keys) {
    const std::string* value = model.find(0, k.key);
    if (!value) return false;
    LexState lex = lex_begin(value->data(), static_cast<uint32_t>(value->size()));
    // The first token decides: "200 buffers" gives 200, while "on" fails.
    if (lex_next(&lex) != LEX_INT) return false;
    *k.setting = lex.value;
  }
  return true;
}

bool config_write(const Config& config) {
  const std::string path = config_path();
  if (path.empty()) return false;
  IniText model;
  const struct {
    const char* key;
    int value;
  } keys[] = {{"num_usb_buffers", config.num_usb_buffers}, {"logging", config.logging}, {"console", config.console}};
  for (const auto& k : keys) model.entries.push_back({0, k.key, std::to_string(k.value)});
  const std::string bytes = ini_serialise(model);
  FILE* f = fopen(path.c_str(), "wb");  // fails when the folder KOV is missing
  if (!f) return false;
  const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write; its result counts
  // because buffered bytes may reach the disk only then.
  return fclose(f) == 0 && written;
}

}  // namespace kov::pelko
