// Shared pieces of the tap-balance tests: the log read-back, a per-test local application data folder, table
// files written by hand, and the independent references (digest byte sequence, look-up tables).
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "Sha1.h"
#include "TapBalance.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"
#include "kov_test/temp_folder.h"

namespace tap_test {

using kov::plugin_sdk::TapBalance;
using kov::plugin_sdk::TapBalanceTable;

inline kov_test::LoggerReadBack& logs() {
  static kov_test::LoggerReadBack* l = new kov_test::LoggerReadBack(kp_lib_load("zuzuzuri_kov_logger.dll"));
  return *l;
}

// The TapBalance log lines of one level (any when negative).
inline std::vector<std::string> tap_lines(int level = -1) {
  std::vector<std::string> out;
  for (const auto& e : logs().entries_of("TapBalance"))
    if (level < 0 || e.level == level) out.push_back(e.text);
  return out;
}
inline bool tap_logged(const std::string& text, int level = -1) {
  return logs().logged("TapBalance", text, nullptr, level);
}
inline int tap_count_prefix(const std::string& prefix) {
  int n = 0;
  for (const auto& t : tap_lines())
    if (t.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// A folder of its own as the local application data folder, for one test.
class AppData {
 public:
  AppData() {
    old_ = getenv("LOCALAPPDATA") ? getenv("LOCALAPPDATA") : "";
    had_ = getenv("LOCALAPPDATA") != nullptr;
    setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
  }
  ~AppData() {
    if (had_)
      setenv("LOCALAPPDATA", old_.c_str(), 1);
    else
      unsetenv("LOCALAPPDATA");
  }
  std::string kov() const { return folder_.path() + "/KOV"; }
  std::string path(const std::string& name) const { return kov() + "/" + name; }
  const kov_test::TempFolder& root() const { return folder_; }

 private:
  kov_test::TempFolder folder_{"kov_tap"};
  std::string old_;
  bool had_ = false;
};

inline void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}
inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  fclose(f);
  return out;
}

// One table as plain values: rows of mV and gains of `taps` taps.
struct Table {
  int taps = 2;
  std::vector<float> mv;
  std::vector<std::vector<float>> gains;  // [tap][row]
  int rows() const { return static_cast<int>(mv.size()); }
};

inline Table make_table(int taps, int rows, float mv0, float mv_step, const std::vector<float>& base_gains,
                        float slope = 0.0f) {
  Table t;
  t.taps = taps;
  t.gains.assign(static_cast<size_t>(taps), {});
  for (int r = 0; r < rows; ++r) {
    t.mv.push_back(mv0 + mv_step * static_cast<float>(r));
    for (int k = 0; k < taps; ++k)
      t.gains[k].push_back(base_gains[k] + slope * static_cast<float>(r) * static_cast<float>(k + 1));
  }
  return t;
}

// A master file of the table: "%d %d" then five numbers per row, printed with nine significant digits.
inline std::string master_text(const Table& t) {
  std::string s = std::to_string(t.rows()) + " " + std::to_string(t.taps) + "\n";
  char b[64];
  for (int r = 0; r < t.rows(); ++r) {
    snprintf(b, sizeof b, "%.9g", static_cast<double>(t.mv[r]));
    s += b;
    for (int k = 0; k < 4; ++k) {
      snprintf(b, sizeof b, " %.9g", k < t.taps ? static_cast<double>(t.gains[k][r]) : 0.0);
      s += b;
    }
    s += "\n";
  }
  return s;
}

// The digest's input, built from its definition: tap count, row count, mV column, then each tap's gains.
inline std::vector<uint8_t> digest_bytes(const Table& t) {
  std::vector<uint8_t> b;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto putf = [&](float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    put(v);
  };
  put(static_cast<uint32_t>(t.taps));
  put(static_cast<uint32_t>(t.rows()));
  for (float v : t.mv) putf(v);
  for (int k = 0; k < t.taps; ++k)
    for (float v : t.gains[k]) putf(v);
  return b;
}

inline std::vector<uint8_t> digest_of(const Table& t) {
  const std::vector<uint8_t> bytes = digest_bytes(t);
  std::vector<uint8_t> d(20);
  kov::plugin_sdk::detail::Sha1Digest(bytes.data(), bytes.size(), d.data());
  return d;
}

// The look-up tables from their definition, in double precision, scanning every row for every value.
inline std::vector<std::vector<uint16_t>> reference_luts(const Table& t, int bits, float gain) {
  const int n = 1 << bits;
  const uint16_t m = static_cast<uint16_t>(n - 1);
  const int rows = t.rows();
  std::vector<std::vector<uint16_t>> lut(static_cast<size_t>(t.taps), std::vector<uint16_t>(static_cast<size_t>(n), 0));
  const double p = pow(10.0, (static_cast<double>(gain) * 0.0358 + 5.5) / 20.0);
  auto to_i32 = [](double d) -> int32_t {
    if (std::isnan(d) || d < -2147483648.0 || d >= 2147483648.0) return 0;
    return static_cast<int32_t>(d);
  };
  for (int i = 0; i < n; ++i) {
    float v = static_cast<float>((i * 2.0 / (n - 1)) * 1000.0 / p);
    int b = -2;
    for (int r = 0; r < rows && b == -2; ++r) {
      if (t.mv[r] > v) b = r - 1;
      else if (t.mv[r] == v) b = r;
    }
    if (b == -2) {
      b = rows - 1;
      v = t.mv[rows - 1];
    }
    int s = b < 0 ? 1 : b;
    if (s + 3 > rows - 1) s = rows - 4;
    double g[4];
    for (int k = 0; k < t.taps; ++k) {
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (int r = s; r < s + 4; ++r) {
        const double x = t.mv[r], y = t.gains[k][r];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
      }
      const double slope = (sxy - sx * sy / 4) / (sxx - sx * sx / 4);
      g[k] = slope * v + (sy / 4 - slope * sx / 4);
    }
    if (t.taps == 2) {
      for (int k = 0; k < 2; ++k) {
        if (g[k] == 0) continue;
        const uint16_t e = static_cast<uint16_t>(to_i32(floor(i / g[k] + 0.5)));
        lut[k][i] = e > m ? m : e;
      }
      if (i > n / 2 && (lut[0][i] == 0 || lut[1][i] == 0)) {
        if (lut[0][i] == 0) lut[0][i] = m;
        if (lut[1][i] == 0) lut[1][i] = m;
      }
    } else if (t.mv[s] == t.mv[s + 1]) {
      for (int k = 0; k < 4; ++k) lut[k][i] = m;
    } else {
      for (int k = 0; k < 4; ++k) {
        if (g[k] == 0) continue;
        const uint16_t e = static_cast<uint16_t>(to_i32(k == 0 ? i / g[k] + 0.5 : i / g[k]));
        lut[k][i] = e > m ? m : e;
      }
    }
  }
  return lut;
}

// The LUTs of a table of the object (empty when it has none).
inline std::vector<std::vector<uint16_t>> luts_of(TapBalance& tap, int select) {
  return tap.WithTable(select, [](const TapBalanceTable* t) {
    std::vector<std::vector<uint16_t>> out;
    if (t)
      for (int k = 0; k < t->m_TapCount; ++k) out.push_back(t->m_Luts[k]);
    return out;
  });
}

}  // namespace tap_test
