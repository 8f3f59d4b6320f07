// The Pelko module's configuration file "<local application data>/KOV/pelko_cfg.ini": the keys
// num_usb_buffers, logging and console in the first (unnamed) section, and the INI text model it is
// read into and written from.
//
// Threads: config_read and config_write touch only their arguments and the file; the module serialises
// them. Owns: the models hold copies of their texts.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace kov::pelko {

struct Config {
  int num_usb_buffers = 200;
  int logging = 0;
  int console = 0;
};

// The INI text model: sections (the first unnamed and always present) and entries in reading order.
struct IniText {
  struct Entry {
    size_t section;
    std::string key, value;
  };
  std::vector<std::string> sections{""};
  std::vector<Entry> entries;

  // The value of the first entry of the section with exactly this key; null when there is none.
  const std::string* find(size_t section, const char* key) const;
};

// Reads the text up to its end or its first zero byte.
IniText ini_parse(const char* text, size_t length);
// The file's bytes, its final zero byte included.
std::string ini_serialise(const IniText& model);

// The file's path; empty when the local application data folder cannot be found (or is over 255
// characters).
std::string config_path();
// Reads the file into config; false on any failure (keys read before the failing one stay in force).
bool config_read(Config* config);
// Writes the values in force; false when the file cannot be written (for one, the KOV folder is
// missing: it is not created).
bool config_write(const Config& config);

}  // namespace kov::pelko
