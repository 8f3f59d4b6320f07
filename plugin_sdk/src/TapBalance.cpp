// TapBalance: tables, digest, look-up tables, the master and per-user files, and the frame correction.
// The transfers with the camera are in TapBalanceTransfer.cpp.
#include "TapBalance.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <system_error>

#include "Sha1.h"
#include "kov/platform.h"

// Uses m_Logger and so works only inside member functions; __LINE__ is that of the line using the
// macro. Level 0 carries errors here and level 2 the trace of normal work.
#define TB_LOG(level, function, ...) m_Logger.log(level, "TapBalance", __LINE__, function, __VA_ARGS__)

namespace kov::plugin_sdk {

namespace {

constexpr size_t kMaxTableFileBytes = 4u << 20;  // a 1,000-row file is about 100 KB

// Numbers of a table file, read the way formatted input reads them (separated by any white space) but
// always in the "C" form, whatever the process's locale.
class NumberReader {
 public:
  // Takes over the text by move. The tokens are views into text_, so they stay valid only while
  // the reader lives.
  explicit NumberReader(std::string text) : text_(std::move(text)) {}
  bool Int(int32_t* out) {
    std::string_view t = Token();
    // std::from_chars accepts a minus sign but no plus sign, so a leading '+' is dropped first.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    int32_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole token must be one number: "12abc" and, for an integer, "3.0" fail because r.ptr
    // stops before the end. A value out of range fails through r.ec. On failure *out keeps its old
    // value, but the token has been consumed.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
    *out = v;
    return true;
  }
  template <class T>
  bool Real(T* out) {
    std::string_view t = Token();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    T v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
    *out = v;
    return true;
  }
  // Skips trailing white space first, so a final newline after the last row does not count as
  // further data.
  bool AtEnd() {
    SkipSpace();
    return pos_ >= text_.size();
  }

 private:
  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  void SkipSpace() {
    while (pos_ < text_.size() && Space(text_[pos_])) ++pos_;
  }
  // Gives an empty view once the text is used up; Int and Real turn that into a failure.
  std::string_view Token() {
    SkipSpace();
    const size_t start = pos_;
    while (pos_ < text_.size() && !Space(text_[pos_])) ++pos_;
    return std::string_view(text_).substr(start, pos_ - start);
  }
  std::string text_;
  size_t pos_ = 0;
};

// The whole file, or false when it cannot be opened; *too_large when it exceeds the bound.
bool ReadWholeFile(const std::string& path, std::string* out, bool* too_large) {
  *too_large = false;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char chunk[16384];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    // The bound is tested before the append, so *out never grows beyond it. The function still
    // returns true in this case, so the caller has to look at *too_large as well; the text is then
    // cut short and must not be parsed.
    if (out->size() + n > kMaxTableFileBytes) {
      *too_large = true;
      break;
    }
    out->append(chunk, n);
  }
  fclose(f);
  return true;
}

void AppendFloat(std::string* out, float value) {
  // The shortest fixed form that reads back as the same float.
  char buf[64];
  // std::to_chars ignores the locale, so the decimal separator is a point, as NumberReader
  // expects. Because the text reads back to the same float bits, a table written by
  // WriteDataToFile gives the same digest when it is loaded again.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out->append(buf, r.ec == std::errc() ? r.ptr : buf);
}

void AppendInt(std::string* out, int32_t value) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
}

// Only for log lines; the digests themselves are compared with memcmp. Twenty bytes give at most
// 40 digits, which with the terminating zero fill the 41 characters.
void DigestText(const uint8_t d[20], char out[41]) {
  snprintf(out, 41, "%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x%x", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8],
           d[9], d[10], d[11], d[12], d[13], d[14], d[15], d[16], d[17], d[18], d[19]);
}

// Case matters, and 20MHz is tried first, so a name holding both texts selects the 20 MHz table.
// The suffixes added by PerUserFileName have to keep these spellings, or a written file could not
// be matched to its table on loading.
int32_t SelectOfName(const char* name) {
  if (strstr(name, "20MHz")) return TAP_BALANCE_SELECT_20MHZ;
  if (strstr(name, "40MHz")) return TAP_BALANCE_SELECT_40MHZ;
  return -1;
}

// Keeps at most 63 characters. The memset both supplies the terminating zero that strncpy omits
// for long text and makes a null text an empty field.
void CopyText64(char field[64], const char* text) {
  memset(field, 0, 64);
  if (text) strncpy(field, text, 63);
}

// Replaces each character other than ASCII letters, digits, '-', '_' and '.' with '_', so the text
// cannot add a path separator to a file name: "A 1/2" becomes "A_1_2". Different texts can
// therefore end up the same.
std::string SafeFileText(const char* text) {
  std::string s(text);
  for (char& c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) c = '_';
  }
  if (s == "." || s == "..") s.assign(s.size(), '_');
  return s;
}

// Double to 32-bit integer; values outside the range (and NaN) give 0.
inline int32_t ToInt32(double d) {
  // The test is written as a negated range so that NaN, which fails both comparisons, also takes
  // this branch. Casting such a value would be undefined behaviour.
  if (!(d >= -2147483648.0 && d < 2147483648.0)) return 0;
  return static_cast<int32_t>(d);
}

}  // namespace

// Hashes the tap count, the row count, the millivolt column and then one gain column per tap. With
// 2 taps and 100 rows that is 8 + 3 * 100 * 4 = 1,208 bytes. The look-up tables are not part of
// it, so gain and pixel depth do not alter the digest. On failure out is left unwritten. Order and
// widths must stay as they are, or digests already stored in files no longer match.
bool ComputeTableDigest(const TapBalanceTable* table, uint8_t out[20]) {
  if (!out || !table || (table->m_TapCount != 2 && table->m_TapCount != 4)) return false;
  const int32_t rows = table->m_RowCount;
  if (rows < 0 || table->m_MilliVolts.size() < static_cast<size_t>(rows)) return false;
  detail::Sha1 sha;
  auto put32 = [&](uint32_t v) {
    // Bytes go in lowest first whatever the host's byte order, so the same table gives the same
    // digest on every machine.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    sha.Update(b, 4);
  };
  auto put_column = [&](const std::vector<float>& column) {
    for (int32_t r = 0; r < rows; ++r) {
      uint32_t bits;
      // Hashes the float's bit pattern rather than its numeric value: 0.0 and -0.0 compare equal
      // but give different digests.
      memcpy(&bits, &column[static_cast<size_t>(r)], 4);
      put32(bits);
    }
  };
  put32(static_cast<uint32_t>(table->m_TapCount));
  put32(static_cast<uint32_t>(rows));
  put_column(table->m_MilliVolts);
  for (int t = 0; t < table->m_TapCount; ++t) {
    if (table->m_Gains[t].size() < static_cast<size_t>(rows)) return false;
    put_column(table->m_Gains[t]);
  }
  sha.Final(out);
  return true;
}

TapBalance::TapBalance(const char* group_id) : m_Logger("TapBalance", group_id ? group_id : "") {}

TapBalance::~TapBalance() = default;

// ---- Switches and small operations ----------------------------------------------------------------

bool TapBalance::Enable(bool enable) {
  TB_LOG(2, "TapBalance::Enable", "enable:%d  m_DataValid:%d m_DataFault:%d", enable ? 1 : 0, m_DataValid.load(),
         m_DataFault.load());
  if (m_DataValid.load() == 1 && m_DataFault.load() != 1) {
    m_Enabled = enable ? 1 : 0;
    return true;
  }
  m_Enabled = 0;
  return false;
}

bool TapBalance::IsEnabled() {
  if (m_DataFault.load() == 1) {
    // A fault also clears the switch, so correction stays off after the fault flag goes away until
    // Enable is called again.
    m_Enabled = 0;
    return false;
  }
  return m_Enabled.load() != 0;
}

bool TapBalance::ReservedSlot2(int32_t) { return true; }
bool TapBalance::ReservedSlot8() { return true; }
bool TapBalance::ReservedSlot30() { return true; }
bool TapBalance::IsDataFault() { return m_DataFault.load() == 1; }

bool TapBalance::SetCameraModel(const char* text) {
  CopyText64(m_CameraModel, text);
  return true;
}

bool TapBalance::SetCameraSerial(const char* text) {
  CopyText64(m_CameraSerial, text);
  return true;
}

bool TapBalance::SetPercentCompleteCallback(PercentCompleteCallback callback, uintptr_t context) {
  m_PercentCompleteCallback = callback;
  m_PercentCompleteContext = context;
  return true;
}

int32_t TapBalance::PixelBits() const {
  // The value is a plain member that SetBitsPerPixel changes under this lock, so reading it takes
  // the lock too.
  std::lock_guard<std::mutex> guard(m_TableLock);
  return m_PixelBits;
}

float TapBalance::Gain() const {
  std::lock_guard<std::mutex> guard(m_TableLock);
  return m_Gain;
}

// Writes rows to the log for two-tap tables only. An empty slot or a four-tap table logs nothing
// and still returns true; false means a select outside 0 and 1.
bool TapBalance::PrintTable(int32_t select) {
  if (select > 1 || select < 0) return false;
  std::lock_guard<std::mutex> guard(m_TableLock);
  const TapBalanceTable* t = m_TapBalanceData[select].get();
  if (t && t->m_TapCount == 2)
    for (int32_t r = 0; r < t->m_RowCount; ++r)
      TB_LOG(2, "TapBalance::PrintTable", "mV:%f  gain1:%f  gain2:%f \n", t->m_MilliVolts[r], t->m_Gains[0][r],
             t->m_Gains[1][r]);
  return true;
}

// ---- Tables and look-up tables --------------------------------------------------------------------

bool TapBalance::AllocateTable(int32_t select, int32_t rows, int32_t columns, int32_t pixel_values) {
  TB_LOG(2, "TapBalance::AllocateTable", "select:%d num_rows:%d num_cols:%d num_pixel_values:%d", select, rows,
         columns, pixel_values);
  // Sizes come from files and the camera: nothing is allocated for dimensions outside the bounds.
  if ((select != 0 && select != 1) || rows < 1 || rows > kTapTableMaxRows || (columns != 3 && columns != 5) ||
      pixel_values < 0 || pixel_values > 65536) {
    TB_LOG(0, "TapBalance::AllocateTable",
           "***ERROR***: select:%d num_rows:%d num_cols:%d num_pixel_values:%d refused", select, rows, columns,
           pixel_values);
    return false;
  }
  std::unique_ptr<TapBalanceTable>& slot = m_TapBalanceData[select];
  // A record of the same shape is kept with its old data, digest and look-up tables, so the caller
  // has to overwrite the data and clear m_LutsValid, as InstallTable does.
  if (slot && slot->m_TapCount == columns - 1 && slot->m_RowCount == rows && slot->m_PixelValueCount == pixel_values)
    return true;
  if (slot) {
    // The old record and its size fields go before the new one is built, so if an allocation
    // throws, the slot is empty and marked unconfigured rather than described by stale sizes.
    slot.reset();
    m_NumRows[select] = m_NumCols[select] = m_TableSizeInBytes[select] = 0;
    m_TableConfigured[select] = 0;
  }
  auto table = std::make_unique<TapBalanceTable>();
  table->m_TapCount = columns - 1;
  table->m_RowCount = rows;
  table->m_PixelValueCount = pixel_values;
  table->m_MilliVolts.assign(static_cast<size_t>(rows), 0.0f);
  for (int t = 0; t < table->m_TapCount; ++t) {
    table->m_Gains[t].assign(static_cast<size_t>(rows), 0.0f);
    table->m_Luts[t].assign(static_cast<size_t>(pixel_values), 0);
  }
  slot = std::move(table);
  m_NumRows[select] = rows;
  m_NumCols[select] = columns;
  // Four bytes per float: 100 rows of 3 columns give 1,200.
  m_TableSizeInBytes[select] = rows * columns * 4;
  return true;
}

// Fills one look-up table per tap, mapping a raw sample i to i divided by that tap's gain at the
// level i stands for. The gain comes from a straight line fitted through four neighbouring table
// rows. The callers here hold m_TableLock, because the tables are rewritten in place while
// TranslatePixels may want them.
bool TapBalance::CalculateLUT(float gain, TapBalanceTable* table, int32_t select) {
  if (!table) return false;
  const int32_t n = m_MaxNumPixelValues;
  const int32_t rows = table->m_RowCount;
  TB_LOG(2, "TapBalance::CalculateLUT", "CalculateLUT() gain:%f  num_entries:%d  num_taps:%d m_MaxNumPixelValues:%d",
         static_cast<double>(gain), rows, table->m_TapCount, n);
  const int taps = table->m_TapCount;
  // Returns true although nothing was computed; m_LutsValid keeps its value, and that flag is what
  // tells whether the look-up tables may be used. The row minimum matters because the fit below
  // needs four rows.
  if ((taps != 2 && taps != 4) || rows < kTapTableMinRows || n < 1 || table->m_PixelValueCount != n) return true;
  const uint16_t m = static_cast<uint16_t>(n - 1);
  const float* x = table->m_MilliVolts.data();
  // At gain 0 this is 10^(5.5/20), about 1.884. A higher gain makes p larger, so the same pixel
  // value is looked up at a lower millivolt level.
  const double p = pow(10.0, (static_cast<double>(gain) * 0.0358 + 5.5) / 20.0);

  // With ascending levels the bracketing row only moves up as the pixel value grows, so the scan resumes
  // where the last one stopped; otherwise every value scans from the first row.
  bool ascending = true;
  for (int32_t r = 1; r < rows; ++r)
    if (!(x[r] > x[r - 1])) ascending = false;

  int32_t scan = 0;
  int32_t fit_start = -1;  // window of the cached fit
  double slope[4] = {}, intercept[4] = {};
  for (int32_t i = 0; i < n; ++i) {
    // Maps 0..n-1 linearly onto 0..2000/p. With n = 4096 and gain 0, i = 4095 gives about 2000 /
    // 1.884 = 1062 mV. The test for n of 1 avoids dividing zero by zero.
    float v = n - 1 == 0 ? 1.0f : static_cast<float>((i * 2.0 / (n - 1)) * 1000.0 / p);
    // Bracketing row.
    int32_t r = ascending ? scan : 0;
    int32_t b = rows - 1;
    bool found = false;
    for (; r < rows; ++r) {
      if (x[r] > v) {
        // b becomes the last row below v, or -1 when v lies below the first level. An exact match
        // takes the matching row itself.
        b = r - 1;
        found = true;
        break;
      }
      if (x[r] == v) {
        b = r;
        found = true;
        break;
      }
    }
    // Resumes at the lower bracketing row, not past it, because the next pixel value may fall in
    // the same interval. A value beyond the last level parks the scan on the last row, where
    // later, larger values end up too.
    if (ascending) scan = found ? (b < 0 ? 0 : b) : rows - 1;
    // Above the last level the gain is taken at that level, so the fitted line is not extended
    // beyond the measured range.
    if (!found) v = x[rows - 1];
    // Fit window of four rows.
    int32_t s = b < 0 ? 1 : b;
    // Moves the window back so that its four rows stay inside the table: with 10 rows and b = 8, s
    // becomes 6 and rows 6 to 9 are used.
    if (s + 3 > rows - 1) s = rows - 4;
    // The line depends only on the window, so it is computed anew just when the window moves. For
    // 4,096 pixel values and 100 ascending rows that is at most 97 fits per tap instead of 4,096.
    if (s != fit_start) {
      fit_start = s;
      for (int t = 0; t < taps; ++t) {
        const float* y = table->m_Gains[t].data();
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int32_t k = s; k < s + 4; ++k) {
          sx += x[k];
          sy += y[k];
          sxx += static_cast<double>(x[k]) * x[k];
          sxy += static_cast<double>(x[k]) * y[k];
        }
        // Ordinary least squares for gain over millivolts; the 4 is the number of points in the
        // window.
        slope[t] = (sxy - sx * sy / 4) / (sxx - sx * sx / 4);
        intercept[t] = sy / 4 - slope[t] * sx / 4;
      }
    }
    uint16_t* lut[4] = {};
    for (int t = 0; t < taps; ++t) lut[t] = table->m_Luts[t].data();
    if (taps == 2) {
      for (int t = 0; t < 2; ++t) {
        const double g = slope[t] * v + intercept[t];
        // A zero gain cannot be divided by; the entry keeps what it held, which is 0 in a newly
        // allocated table.
        if (g == 0) continue;
        // Rounds to the nearest integer: i = 1000 with g = 1.25 gives 800, and 1001 gives 800.8,
        // stored as 801.
        uint16_t e = static_cast<uint16_t>(ToInt32(floor(i / g + 0.5)));
        lut[t][i] = e > m ? m : e;
      }
      // In the upper half of the range an entry of 0 would turn a bright sample black, so it is
      // set to full scale instead.
      if (i > n / 2 && (lut[0][i] == 0 || lut[1][i] == 0)) {
        if (lut[0][i] == 0) lut[0][i] = m;
        if (lut[1][i] == 0) lut[1][i] = m;
      }
    } else if (x[s] == x[s + 1]) {
      // Equal levels at the start of the window: the fitted line is not used and all four taps get
      // full scale for this pixel value.
      for (int t = 0; t < 4; ++t) lut[t][i] = m;
    } else {
      for (int t = 0; t < 4; ++t) {
        const double g = slope[t] * v + intercept[t];
        if (g == 0) continue;
        // Tap 0 is rounded by adding 0.5 before the cast, while taps 1 to 3 are truncated: a
        // quotient of 624.7 gives 625 on tap 0 and 624 on the others.
        uint16_t e = static_cast<uint16_t>(ToInt32(t == 0 ? i / g + 0.5 : i / g));
        lut[t][i] = e > m ? m : e;
      }
    }
  }
  // Set only after every entry has been visited; TranslatePixels refuses a table without it.
  table->m_LutsValid = true;
  return true;
}

bool TapBalance::SetGain(float gain) {
  TB_LOG(2, "TapBalance::SetGain", "SetGain - gain:%f", static_cast<double>(gain));
  std::lock_guard<std::mutex> guard(m_TableLock);
  // An unchanged gain skips the costly recomputation. This relies on InstallTable and
  // SetBitsPerPixel computing the look-up tables themselves when the data or the depth changes.
  if (gain == m_Gain) {
    TB_LOG(2, "TapBalance::SetGain", "TapBalance::SetGain(gain:%f) is equal to m_Gain:%f", static_cast<double>(gain),
           static_cast<double>(m_Gain));
    return true;
  }
  m_Gain = gain;
  for (int i = 0; i < 2; ++i) {
    TB_LOG(2, "TapBalance::SetGain", "m_TapBalanceData[i:%d]:%d  m_TableConfigured[i:%d]:%d", i,
           m_TapBalanceData[i] ? 1 : 0, i, m_TableConfigured[i]);
    // A record can exist before its data has arrived, so only a configured table is computed.
    if (m_TapBalanceData[i] && m_TableConfigured[i]) CalculateLUT(m_Gain, m_TapBalanceData[i].get(), i);
  }
  return true;
}

bool TapBalance::SetBitsPerPixel(int32_t bits) {
  std::lock_guard<std::mutex> guard(m_TableLock);
  if (bits < 1 || bits > 16) {
    TB_LOG(0, "TapBalance::SetBitsPerPixel", "***ERROR***: TapBalance::SetBitsPerPixel(bits_per_pixel:%d) refused",
           bits);
    return false;
  }
  if (bits != m_PixelBits) {
    m_PixelBits = bits;
    m_MaxNumPixelValues = 1 << bits;
    for (int i = 0; i < 2; ++i) {
      TapBalanceTable* t = m_TapBalanceData[i].get();
      if (!t) continue;
      // The count and the vector sizes have to follow the new depth before CalculateLUT runs,
      // since it does nothing when m_PixelValueCount differs from m_MaxNumPixelValues. At 12 bits
      // each look-up table has 4,096 entries.
      t->m_PixelValueCount = m_MaxNumPixelValues;
      for (int k = 0; k < t->m_TapCount; ++k) t->m_Luts[k].resize(static_cast<size_t>(m_MaxNumPixelValues), 0);
      // Cleared first so that a table that is not recomputed below is refused by TranslatePixels
      // instead of being applied with entries of the old depth.
      t->m_LutsValid = false;
      if (m_TableConfigured[i]) CalculateLUT(m_Gain, t, i);
    }
  }
  TB_LOG(2, "TapBalance::SetBitsPerPixel", "TapBalance::SetBitsPerPixel(bits_per_pixel:%d) m_MaxNumPixelValues:%d",
         bits, m_MaxNumPixelValues);
  return true;
}

// ---- Frame correction ----------------------------------------------------------------------------------

namespace {

// Treats the word as four 16-bit lanes and puts each result back in the lane its sample came from.
// Since load and store use the same byte order, the samples keep their places on any host. No
// bounds are checked here: the caller masks the indices.
inline uint64_t Look4(uint64_t w, const uint16_t* lut) {
  return uint64_t(lut[w & 0xFFFF]) | uint64_t(lut[(w >> 16) & 0xFFFF]) << 16 |
         uint64_t(lut[(w >> 32) & 0xFFFF]) << 32 | uint64_t(lut[w >> 48]) << 48;
}

inline void CorrectRun(uint16_t* p, int32_t count, const uint16_t* lut, uint16_t mask) {
  // Two 64-bit words of four samples per step: one look-up per sample, whole-word loads and stores, two
  // independent chains (samples are only 2-byte aligned, hence memcpy).
  const uint64_t mask4 = uint64_t(mask) * 0x0001000100010001ull;
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    uint64_t a, b;
    memcpy(&a, p + k, 8);
    memcpy(&b, p + k + 4, 8);
    a = Look4(a & mask4, lut);
    b = Look4(b & mask4, lut);
    memcpy(p + k, &a, 8);
    memcpy(p + k + 4, &b, 8);
  }
  // Handles the samples left over after the steps of eight: a run of 13 has 5 of them.
  for (; k < count; ++k) p[k] = lut[p[k] & mask];
}

}  // namespace

bool TapBalance::TranslatePixels(int32_t width, int32_t height, int32_t taps, int32_t select, uint16_t* pixels) {
  static const char* const kFn = "TapBalance::TranslatePixels";
  // Checked before the lock and the other arguments, so a disabled correction costs almost
  // nothing. It counts as success and the frame stays unchanged.
  if (m_Enabled.load() == 0) {
    TB_LOG(2, kFn, "TapBalance::TranslatePixels() - m_Enabled is false\n");
    return true;
  }
  if (select != 0 && select != 1) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::TranslatePixels() - select:%d is invalid\n", select);
    return false;
  }
  // Held for the whole frame: the code below works with raw pointers into the look-up tables,
  // which InstallTable or SetBitsPerPixel could otherwise replace or resize meanwhile.
  std::lock_guard<std::mutex> guard(m_TableLock);
  const TapBalanceTable* table = m_TapBalanceData[select].get();
  if (!table) {
    TB_LOG(2, kFn, "TapBalance::TranslatePixels() - m_TapBalanceData[select:%d] is 0\n", select);
    return false;
  }
  if (m_DataFault.load() == 1) {
    TB_LOG(2, kFn, "m_DataFault == true");
    return false;
  }
  // A table whose look-up tables were never computed for its data (a directory read alone, a download
  // that failed) would map every sample to 0.
  if (!table->m_LutsValid || table->m_PixelValueCount != m_MaxNumPixelValues) {
    TB_LOG(2, kFn, "TapBalance::TranslatePixels() - m_TapBalanceData[select:%d] has no look-up tables\n", select);
    return false;
  }
  if (!pixels || width < 0 || height < 0) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::TranslatePixels(w:%d h:%d) - no frame\n", width, height);
    return false;
  }
  TB_LOG(2, kFn, "TapBalance::TranslatePixels(w:%d h:%d num_taps:%d select:%d)\n", width, height, taps, select);
  const uint64_t start = kp_steady_ms();
  const int32_t w2 = width / 2, h2 = height / 2;
  const uint16_t mask = static_cast<uint16_t>(m_MaxNumPixelValues - 1);
  const size_t stride = static_cast<size_t>(width);
  // Each row is split in the middle, tap 0 for the left half and tap 1 for the right. A four-tap
  // table is accepted here too; its first two look-up tables are used.
  if (taps == 2) {
    const uint16_t* l0 = table->m_Luts[0].data();
    const uint16_t* l1 = table->m_Luts[1].data();
    for (int32_t y = 0; y < height; ++y) {
      uint16_t* row = pixels + stride * static_cast<size_t>(y);
      CorrectRun(row, w2, l0, mask);
      CorrectRun(row + w2, w2, l1, mask);
    }
  } else if (taps == 4) {
    // A two-tap record leaves look-up tables 2 and 3 empty, so they must not be read.
    if (table->m_TapCount != 4) return false;
    const uint16_t* l[4] = {table->m_Luts[0].data(), table->m_Luts[1].data(), table->m_Luts[2].data(),
                            table->m_Luts[3].data()};
    for (int32_t y = 0; y < 2 * h2; ++y) {
      uint16_t* row = pixels + stride * static_cast<size_t>(y);
      // The taps run clockwise over the quadrants: 0 top left, 1 top right, 2 bottom right, 3
      // bottom left.
      const bool top = y < h2;
      CorrectRun(row, w2, top ? l[0] : l[3], mask);
      CorrectRun(row + w2, w2, top ? l[1] : l[2], mask);
    }
  }
  TB_LOG(2, kFn, "PostProcessTapBalance() took %d ms\n", static_cast<int>(kp_steady_ms() - start));
  return true;
}

// ---- Files -------------------------------------------------------------------------------------------

std::string TapBalance::PerUserFolder(bool create) {
  char base[1024];
  if (kp_local_appdata(base, sizeof base) == 0) return std::string();
  const std::string folder = std::string(base) + "/KOV";
  if (kp_path_is_directory(folder.c_str())) return folder;
  if (!create) return folder;  // reading: the open then fails
  if (!kp_path_is_directory(base) && !kp_make_directory(base)) return std::string();
  return kp_make_directory(folder.c_str()) ? folder : std::string();
}

// Model "M 1", serial "42" and select 0 give "kov_M_1_42_20MHz.txt". The name depends on
// SetCameraModel and SetCameraSerial having been called before; a select other than 0 or 1 gives
// an empty string.
std::string TapBalance::PerUserFileName(int32_t select) const {
  if (select != 0 && select != 1) return std::string();
  return "kov_" + SafeFileText(m_CameraModel) + "_" + SafeFileText(m_CameraSerial) +
         (select == 0 ? "_20MHz.txt" : "_40MHz.txt");
}

bool TapBalance::TableInBounds(int32_t rows, int32_t columns, int32_t offset) const {
  if (rows < kTapTableMinRows || rows > kTapTableMaxRows || (columns != 3 && columns != 5)) return false;
  if (offset < 0) return true;  // no flash address to check (files)
  // Computed in 64 bits so that a large offset from the camera cannot overflow and slip under the
  // limit. 100 rows of 3 columns at offset 5000 end at 6200.
  const int64_t end = int64_t(offset) + int64_t(rows) * columns * 4;
  // The table must start behind the directory and end within the flash. The upper limit is not
  // applied while the page size or page count is still unknown, that is, zero or negative.
  return offset >= kTapTableDirBytes && (m_PageSize <= 0 || m_NumPages <= 0 || end <= int64_t(m_PageSize) * m_NumPages);
}

// Moves the parsed columns into the slot under one lock, so a frame sees either the old table or
// the new one. It copies the digest without checking it; the caller has to have done that.
void TapBalance::InstallTable(int32_t select, TapBalanceTable&& parsed, bool compute_lut) {
  std::lock_guard<std::mutex> guard(m_TableLock);
  const int32_t columns = parsed.m_TapCount + 1;
  if (!AllocateTable(select, parsed.m_RowCount, columns, m_MaxNumPixelValues)) return;
  TapBalanceTable* t = m_TapBalanceData[select].get();
  t->m_MilliVolts = std::move(parsed.m_MilliVolts);
  for (int k = 0; k < t->m_TapCount; ++k) t->m_Gains[k] = std::move(parsed.m_Gains[k]);
  memcpy(t->m_Digest, parsed.m_Digest, 20);
  // AllocateTable may have kept the old record, whose look-up tables belong to the previous data.
  t->m_LutsValid = false;
  m_NumRows[select] = t->m_RowCount;
  m_NumCols[select] = columns;
  m_TableSizeInBytes[select] = t->m_RowCount * columns * 4;
  m_TableConfigured[select] = 1;
  if (compute_lut && m_MaxNumPixelValues >= 1) CalculateLUT(m_Gain, t, select);
}

// Parses a master (per_user false) or per-user file and, when it is whole and sound, installs its table.
bool TapBalance::LoadTableText(const char* fn, const char* name, const std::string& path, bool per_user,
                               bool check_camera) {
  std::string text;
  bool too_large = false;
  if (!ReadWholeFile(path, &text, &too_large)) {
    TB_LOG(0, fn, "%s(filename:%s) fopen() failed", fn, name);
    return false;
  }
  const int32_t select = SelectOfName(name);
  if (select < 0) {
    TB_LOG(0, fn, "%s(filename:%s) ERROR", fn, name);
    return false;
  }
  TB_LOG(2, fn, "%s(filename:%s) select is %s", fn, name, select == 0 ? "20Mhz" : "40Mhz");
  if (too_large) {
    TB_LOG(0, fn, "***ERROR***: %s(filename:%s) file larger than %u bytes", fn, name,
           static_cast<unsigned>(kMaxTableFileBytes));
    return false;
  }
  // Everything is parsed into a local table and installed only at the very end, so a bad file
  // leaves the current table as it was.
  NumberReader in(std::move(text));
  TapBalanceTable parsed;
  if (per_user) {
    int got = 0;
    // A per-user file starts with its digest as 20 decimal numbers; a master file has none and
    // starts with the row and tap counts.
    for (; got < 20; ++got) {
      int32_t v = 0;
      if (!in.Int(&v)) break;
      if (v < 0 || v > 255) {
        TB_LOG(0, fn, "***ERROR***: %s(filename:%s) digest byte %d is %d", fn, name, got, v);
        return false;
      }
      parsed.m_Digest[got] = static_cast<uint8_t>(v);
    }
    if (got < 20) {
      TB_LOG(0, fn, "%s(filename:%s) ***HASH PARSE ERROR***. Expected 20 bytes data and got %d", fn, name, got);
      return false;
    }
  }
  int32_t rows = 0, taps = 0;
  const int header = in.Int(&rows) ? (in.Int(&taps) ? 2 : 1) : 0;
  if (header < 2) {
    TB_LOG(0, fn, per_user ? "%s(filename:%s) ***PARSE ERROR***. Row:0 Expected 2 cols of data and got %d"
                           : "%s(filename:%s) ***PARSE ERROR***. Row:0 Expected 2 cols of data and got %d\n",
           fn, name, header);
    return false;
  }
  // Checked before the vectors are sized, because both counts come straight from the file. The
  // offset of -1 skips the flash check.
  if (!TableInBounds(rows, taps + 1, -1)) {
    TB_LOG(0, fn, "***ERROR***: %s(filename:%s) rows:%d num_taps:%d out of bounds (rows %d..%d, taps 2 or 4)", fn,
           name, rows, taps, kTapTableMinRows, kTapTableMaxRows);
    return false;
  }
  TB_LOG(2, fn, "num_taps:%d ", taps);
  parsed.m_TapCount = taps;
  parsed.m_RowCount = rows;
  parsed.m_MilliVolts.resize(static_cast<size_t>(rows));
  for (int t = 0; t < taps; ++t) parsed.m_Gains[t].resize(static_cast<size_t>(rows));
  for (int32_t r = 0; r < rows; ++r) {
    float v[5];
    bool ok = true;
    // A row has five numbers even for two taps; the last two are then read and ignored, which is
    // why WriteDataToFile pads such rows with two zeros.
    for (int k = 0; k < 5 && ok; ++k) {
      if (per_user) {
        // Read directly as float, which restores the exact bits AppendFloat wrote. Master values
        // go through double and are then narrowed, and their digest is computed from the narrowed
        // floats.
        ok = in.Real(&v[k]);
      } else {
        double d = 0;
        ok = in.Real(&d);
        v[k] = static_cast<float>(d);
      }
    }
    if (!ok) {
      if (per_user) TB_LOG(0, fn, "ERROR");
      TB_LOG(0, fn, "***ERROR***: %s(filename:%s) row %d of %d incomplete", fn, name, r, rows);
      return false;
    }
    parsed.m_MilliVolts[static_cast<size_t>(r)] = v[0];
    for (int t = 0; t < taps; ++t) parsed.m_Gains[t][static_cast<size_t>(r)] = v[1 + t];
  }
  // Catches a header whose row count is smaller than the number of rows that follow.
  if (!in.AtEnd()) {
    TB_LOG(0, fn, "***ERROR***: %s(filename:%s) holds more than %d rows", fn, name, rows);
    return false;
  }
  uint8_t computed[20];
  // Cannot fail here: the tap count was checked and each column has exactly rows entries.
  ComputeTableDigest(&parsed, computed);
  if (!per_user) {
    memcpy(parsed.m_Digest, computed, 20);
  } else if (!check_camera) {
    // The digest travels on into the camera's directory (WriteDataToCamera): it must be the data's own.
    if (memcmp(computed, parsed.m_Digest, 20) != 0) {
      TB_LOG(0, fn, "***ERROR***. hash values do not match");
      return false;
    }
  } else {
    uint8_t camera[20] = {};
    if (!GetTableHashFromCamera(select, camera)) {
      TB_LOG(0, fn, "%s(filename:%s) ***ERROR***. GetTableHashFromCamera(select:%d) failed", fn, name, select);
      TB_LOG(0, fn, "**** DATA FAULT ****");
      // When the camera's digest cannot be read, the data state itself is in doubt, so Enable and
      // TranslatePixels refuse from here on. A digest that was read but differs only rejects the
      // file and leaves both flags alone.
      m_DataValid = 0;
      m_DataFault = 1;
      return false;
    }
    // Both comparisons are needed: the first shows that the file belongs to the table in this
    // camera, the second that its rows still match the digest written at its top.
    if (memcmp(camera, parsed.m_Digest, 20) != 0 || memcmp(computed, parsed.m_Digest, 20) != 0) {
      char a[41], b[41], c[41];
      DigestText(camera, a);
      DigestText(computed, b);
      DigestText(parsed.m_Digest, c);
      TB_LOG(0, fn, "***ERROR***. hash values do not match");
      TB_LOG(0, fn, "camera_hash: %s", a);
      TB_LOG(0, fn, "data_hash  : %s", b);
      TB_LOG(0, fn, "hash       : %s", c);
      return false;
    }
  }
  InstallTable(select, std::move(parsed), true);
  return true;
}

bool TapBalance::LoadDataFromMasterFile(const char* file_name) {
  static const char* const kFn = "TapBalance::LoadDataFromMasterFile";
  TB_LOG(2, kFn, "filename:%s", file_name ? file_name : "(null)");
  if (!file_name) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::LoadDataFromMasterFile() filename is 0");
    return false;
  }
  // The caller's text serves as both name and path, and it must contain 20MHz or 40MHz to choose
  // the table.
  if (!LoadTableText(kFn, file_name, file_name, false, false)) return false;
  TB_LOG(2, kFn, "TapBalance::LoadDataFromMasterFile(filename:%s) returning success\n", file_name);
  return true;
}

bool TapBalance::LoadDataFromFile(const char* file_name, bool check_camera) {
  static const char* const kFn = "TapBalance::LoadDataFromFile";
  TB_LOG(2, kFn, "TapBalance::LoadDataFromFile(filename:%s)", file_name ? file_name : "(null)");
  if (!file_name) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::LoadDataFromFile() filename is 0");
    return false;
  }
  // A bare name inside the per-user folder.
  if (strchr(file_name, '/') || strchr(file_name, '\\') || !strcmp(file_name, ".") || !strcmp(file_name, "..") ||
      !*file_name) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::LoadDataFromFile(filename:%s) is not a bare file name", file_name);
    return false;
  }
  // Loading does not create the folder; if it is missing, opening the file fails and is reported
  // by LoadTableText.
  const std::string folder = PerUserFolder(false);
  if (folder.empty()) {
    TB_LOG(0, kFn, "***ERROR***: TapBalance::LoadDataFromFile(filename:%s) no local application data folder",
           file_name);
    return false;
  }
  const std::string path = folder + "/" + file_name;
  TB_LOG(2, kFn, "file_path:%s", path.c_str());
  if (!LoadTableText(kFn, file_name, path, true, check_camera)) return false;
  TB_LOG(2, kFn, "EXIT");
  return true;
}

// The argument is ignored; m_TableSelect decides which table is written.
bool TapBalance::WriteDataToFile(int32_t) {
  static const char* const kFn = "TapBalance::WriteDataToFile";
  const std::string folder = PerUserFolder(true);
  if (folder.empty()) {
    TB_LOG(0, kFn, "***ERROR***: the per-user folder KOV cannot be had or made");
    return false;
  }
  const int32_t select = m_TableSelect;
  if (select != 0 && select != 1) {
    TB_LOG(0, kFn, "***ERROR***: select is not set to valid value");
    return false;
  }
  const std::string path = folder + "/" + PerUserFileName(select);
  TB_LOG(2, kFn, "file_path:%s", path.c_str());
  std::string out;
  {
    // The lock covers only the building of the text. The file is written after its release, so a
    // slow disk does not hold up frame correction.
    std::lock_guard<std::mutex> guard(m_TableLock);
    const TapBalanceTable* t = m_TapBalanceData[select].get();
    if (!t) {
      TB_LOG(0, kFn, "***ERROR***: m_TapBalanceData[select:%d] is 0", select);
      return false;
    }
    if (t->m_TapCount != 2 && t->m_TapCount != 4) {
      TB_LOG(0, kFn, "***ERROR***: m_Numcols is invalid");
      return false;
    }
    uint8_t digest[20];
    // Computed from the rows being written rather than taken from m_Digest, so the file agrees
    // with itself when LoadTableText checks it.
    ComputeTableDigest(t, digest);
    for (int i = 0; i < 20; ++i) {
      AppendInt(&out, digest[i]);
      out += i < 19 ? ' ' : '\n';
    }
    // The record's own dimensions: they always describe the rows that follow.
    AppendInt(&out, t->m_RowCount);
    out += ' ';
    AppendInt(&out, t->m_TapCount);
    out += '\n';
    for (int32_t r = 0; r < t->m_RowCount; ++r) {
      AppendFloat(&out, t->m_MilliVolts[r]);
      for (int k = 0; k < t->m_TapCount; ++k) {
        out += ' ';
        AppendFloat(&out, t->m_Gains[k][r]);
      }
      out += t->m_TapCount == 2 ? " 0 0\n" : "\n";
    }
  }
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  const bool written = fwrite(out.data(), 1, out.size(), f) == out.size();
  // Buffered bytes may reach the disk only on closing, so a full disk can show up here although
  // fwrite succeeded. The file is closed even after a short write.
  const bool closed = fclose(f) == 0;
  if (!written || !closed) {
    TB_LOG(0, kFn, "***ERROR***: writing %s failed", path.c_str());
    return false;
  }
  return true;
}

}  // namespace kov::plugin_sdk
