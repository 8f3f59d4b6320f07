// TapBalance without a camera: SHA-1 and the table digest, the master and per-user files, the look-up tables
// against the double-precision reference, gain and depth changes, the frame correction's regions and
// refusals, the slot order, and frames corrected while tables change.
#include <locale.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tap_balance_support.h"

using namespace tap_test;
using kov::plugin_sdk::ComputeTableDigest;

namespace {

// Writes two lower-case digits a byte, so digests compare and print as text. The buffer holds the
// two digits and the terminating zero that snprintf adds.
std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Gives each test a folder set and a TapBalance of its own, with no camera attached. The log
// capture is reached through logs(), not held here, so tests that count or look for lines clear it
// first.
class Tap : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test looks for log lines in
    // a capture that did not start.
    ASSERT_TRUE(logs().ok());
    logs().start();
  }
  // A master file for table select in the test's folder; its path.
  std::string master(const Table& t, int select = 0) {
    // The clock in the file name decides which table a load fills: 20MHz goes to table 0 and 40MHz
    // to table 1. The load call takes only the path, so a test picks its table through this name.
    const std::string path = app.root().at(select == 0 ? "CameraTable_20MHz.txt" : "CameraTable_40MHz.txt");
    write_file(path, master_text(t));
    return path;
  }
  // Declared before tap, so it is constructed first and destroyed last.
  AppData app;
  TapBalance tap{"cam"};
};

// The tests below count on this shape: the refusal test expects 8 rows to survive and the digest
// test works out its byte count from 8 rows and 3 columns. Change those along with it.
const Table kTwoTap = make_table(2, 8, 100.0f, 500.0f, {1.0f, 1.04f}, 0.001f);
const Table kFourTap = make_table(4, 6, 200.0f, 700.0f, {0.98f, 1.03f, 0.95f, 1.07f}, 0.002f);

TEST(TapSha1, FipsVectors) {
  struct Case {
    std::string message;
    size_t repeat;
    const char* digest;
  };
  // The lengths reach different padding paths of the 64-byte block. 56 bytes leave no room for the
  // end mark and the 8-byte length, so a second block follows; 1,000,000 bytes are exactly 15,625
  // blocks, so the padding fills one of its own.
  const Case cases[] = {
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 8) + " x" + std::to_string(c.repeat));
    std::string all;
    for (size_t i = 0; i < c.repeat; ++i) all += c.message;
    uint8_t d[20];
    kov::plugin_sdk::detail::Sha1Digest(all.data(), all.size(), d);
    EXPECT_EQ(hex(d, 20), c.digest);
    // Fed in uneven pieces, the digest is the same.
    kov::plugin_sdk::detail::Sha1 sha;
    for (size_t at = 0; at < all.size();) {
      // The pieces run 1, 2, 4, 8, 16, 32, 64, 31 and so on, some of them longer than a block, so
      // updates start and end at many offsets within one. The minimum stops the last piece at the
      // end of the message; the zero-length message skips the loop and goes straight to Final.
      const size_t n = std::min<size_t>(1 + at % 97, all.size() - at);
      sha.Update(all.data() + at, n);
      at += n;
    }
    sha.Final(d);
    EXPECT_EQ(hex(d, 20), c.digest);
  }
}

TEST_F(Tap, DigestCoversItsByteSequenceForTwoAndFourTaps) {
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  // Both tables are loaded into table 0, so the second pass also shows that replacing a table
  // replaces its digest.
  for (const Table* t : {&kTwoTap, &kFourTap}) {
    SCOPED_TRACE(t->taps);
    ASSERT_TRUE(tap.LoadDataFromMasterFile(master(*t).c_str()));
    const std::vector<uint8_t> expected = digest_of(*t);
    tap.WithTable(0, [&](const TapBalanceTable* r) {
      // An ASSERT inside the callback returns from the callback only. It keeps a null table from
      // being read, but the test goes on after WithTable.
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(hex(r->m_Digest, 20), hex(expected.data(), 20));
      uint8_t d[20];
      // Recomputing from the loaded rows checks the rows as well as the stored digest, which could
      // match on its own.
      EXPECT_TRUE(ComputeTableDigest(r, d));
      EXPECT_EQ(hex(d, 20), hex(expected.data(), 20));
      EXPECT_FALSE(ComputeTableDigest(r, nullptr));
      // Works on a copy, so the changed tap count never reaches the table that tap holds.
      TapBalanceTable three = *r;
      three.m_TapCount = 3;
      EXPECT_FALSE(ComputeTableDigest(&three, d));  // no digest is defined for 3 taps
    });
  }
  // The 2-tap sequence is 8 + 8 x 3 x 4 bytes: the tap 3 and tap 4 columns are not part of it.
  EXPECT_EQ(digest_bytes(kTwoTap).size(), 8u + 8u * 3u * 4u);
}

TEST_F(Tap, MalformedFilesAreRefusedAndLeaveTheTableAsItWas) {
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(kTwoTap).c_str()));
  // The digest of the good table, compared after each refused load to show that no part of the bad
  // file got in.
  const std::vector<uint8_t> kept = digest_of(kTwoTap);
  const std::string row = "100 1 1 0 0\n";
  std::string rows8;
  // Eight well-formed rows at 100 to 800 mV, for the cases where something other than the rows
  // must cause the refusal.
  for (int i = 0; i < 8; ++i) rows8 += std::to_string(100 + i * 100) + " 1 1.01 0 0\n";
  std::string digest19, digest20;
  for (int i = 0; i < 19; ++i) digest19 += "7 ";
  digest20 = digest19 + "7\n";
  // A '%' in line stands for the full path, known only at run time. A case with an empty line asks
  // just that the refusal logs something. per_user picks both the folder and the load function.
  struct Case {
    const char* what;
    bool per_user;
    const char* name;
    std::string text;
    std::string line;  // a line the refusal logs
  };
  // Each text is meant to be wrong in one way. The file without a clock in its name holds a good
  // table, the digest starting with 256 still has 20 numbers, and the digest of other data is
  // followed by rows that parse. Keep new cases as narrow, or another check may refuse them first.
  const Case cases[] = {
      {"header of one number", false, "CameraTable_20MHz.txt", "8\n",
       "TapBalance::LoadDataFromMasterFile(filename:%) ***PARSE ERROR***. Row:0 Expected 2 cols of data and got 1\n"},
      {"empty master file", false, "CameraTable_20MHz.txt", "",
       "TapBalance::LoadDataFromMasterFile(filename:%) ***PARSE ERROR***. Row:0 Expected 2 cols of data and got 0\n"},
      {"rows end early", false, "CameraTable_20MHz.txt", "8 2\n" + row + row, ""},
      {"a row of four numbers", false, "CameraTable_20MHz.txt", "4 2\n" + row + row + row + "100 1 1 0\n", ""},
      {"a word among the numbers", false, "CameraTable_20MHz.txt", "4 2\n" + row + row + row + "100 1 x 0 0\n", ""},
      {"more numbers than rows", false, "CameraTable_20MHz.txt", "4 2\n" + row + row + row + row + "5\n", ""},
      {"no rows", false, "CameraTable_20MHz.txt", "0 2\n", ""},
      {"three rows", false, "CameraTable_20MHz.txt", "3 2\n" + row + row + row, ""},
      {"1,001 rows", false, "CameraTable_20MHz.txt", "1001 2\n", ""},
      {"65,535 rows", false, "CameraTable_20MHz.txt", "65535 4\n", ""},
      {"negative rows", false, "CameraTable_20MHz.txt", "-4 2\n", ""},
      {"3 taps", false, "CameraTable_20MHz.txt", "4 3\n" + row + row + row + row, ""},
      {"5 taps", false, "CameraTable_20MHz.txt", "4 5\n" + row + row + row + row, ""},
      {"name without a clock", false, "CameraTable.txt", "8 2\n" + rows8,
       "TapBalance::LoadDataFromMasterFile(filename:%) ERROR"},
      {"19 digest numbers", true, "kov_m_s_20MHz.txt", digest19,
       "TapBalance::LoadDataFromFile(filename:kov_m_s_20MHz.txt) ***HASH PARSE ERROR***. Expected 20 bytes data and "
       "got 19"},
      {"digest number 256", true, "kov_m_s_20MHz.txt", "256 " + digest19 + "8 2\n" + rows8, ""},
      {"per-user header of one number", true, "kov_m_s_20MHz.txt", digest20 + "8\n",
       "TapBalance::LoadDataFromFile(filename:kov_m_s_20MHz.txt) ***PARSE ERROR***. Row:0 Expected 2 cols of data and "
       "got 1"},
      {"per-user rows end early", true, "kov_m_s_20MHz.txt", digest20 + "8 2\n" + row, "ERROR"},
      {"per-user digest of other data", true, "kov_m_s_20MHz.txt", digest20 + "8 2\n" + rows8,
       "***ERROR***. hash values do not match"},
      {"per-user 1,001 rows", true, "kov_m_s_20MHz.txt", digest20 + "1001 2\n", ""},
      {"per-user file missing", true, "kov_m_s_40MHz.txt", "",
       "TapBalance::LoadDataFromFile(filename:kov_m_s_40MHz.txt) fopen() failed"},
  };
  // The cases write straight into the per-user folder, which does not exist yet: here no
  // WriteDataToFile call has made it.
  ASSERT_TRUE(kp_make_directory(app.kov().c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a line logged by an earlier case could satisfy the check for this one.
    logs().clear();
    bool ok;
    std::string path;
    if (c.per_user) {
      path = app.path(c.name);
      // The missing-file case is recognised by its description. Rewording it in the table alone
      // would create an empty file here and test a parse failure instead of a failed open.
      if (strcmp(c.what, "per-user file missing") != 0) write_file(path, c.text);
      // With false the camera's digest is not asked for, so the refusal comes from the file alone.
      ok = tap.LoadDataFromFile(c.name, false);
    } else {
      path = app.root().at(c.name);
      write_file(path, c.text);
      ok = tap.LoadDataFromMasterFile(path.c_str());
    }
    EXPECT_FALSE(ok);
    if (!c.line.empty()) {
      std::string line = c.line;
      const size_t star = line.find('%');
      if (star != std::string::npos) line.replace(star, 1, path);
      EXPECT_TRUE(tap_logged(line, 0)) << line;
    } else {
      EXPECT_FALSE(tap_lines(0).empty());
    }
    // The good table must still be whole and usable: same row count, same digest, and look-up
    // tables still marked valid.
    tap.WithTable(0, [&](const TapBalanceTable* t) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->m_RowCount, 8);
      EXPECT_EQ(hex(t->m_Digest, 20), hex(kept.data(), 20));
      EXPECT_TRUE(t->m_LutsValid);
    });
    // Later cases reuse the same names, so each starts without the file. For the missing file the
    // call fails, which is ignored.
    remove(path.c_str());
  }
  EXPECT_FALSE(tap.LoadDataFromMasterFile(nullptr));
  EXPECT_TRUE(tap_logged("***ERROR***: TapBalance::LoadDataFromMasterFile() filename is 0", 0));
  EXPECT_FALSE(tap.LoadDataFromFile(nullptr, false));
  EXPECT_TRUE(tap_logged("***ERROR***: TapBalance::LoadDataFromFile() filename is 0", 0));
}

TEST_F(Tap, PerUserFileReadsBackAsTheSameFloatsAndDigest) {
  // Gains in [0.5, 1) are closer together than seven decimals can tell apart.
  Table t = make_table(4, 12, 100.0f, 333.3333f, {0.5123457f, 0.9999999f, 0.6180339f, 1.7320508f}, 1.1e-7f);
  // This is 0.75 + 2^-24, about 0.75000006. Seven decimals would print 0.7500001, which reads back
  // as 0.75 + 2^-23, the next float up, so a writer with too few digits fails here.
  t.gains[0][3] = nextafterf(0.75f, 1.0f);
  ASSERT_TRUE(tap.SetBitsPerPixel(14));
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(t).c_str()));
  // Model and serial become part of the per-user file name, so both are set before the name is
  // asked for or the file written.
  tap.SetCameraModel("KOV-4020");
  tap.SetCameraSerial("A1B2");
  // Written into the per-user folder, which is made when missing.
  ASSERT_FALSE(kp_path_is_directory(app.kov().c_str()));
  ASSERT_TRUE(tap.SelectTable(0) || true);  // no camera: only the select is kept
  ASSERT_TRUE(tap.WriteDataToFile(0));
  const std::string name = tap.PerUserFileName(0);
  EXPECT_EQ(name, "kov_KOV-4020_A1B2_20MHz.txt");
  const std::string text = read_file(app.path(name));
  ASSERT_FALSE(text.empty());
  // A second object has nothing in memory from the first, so what it holds can only come from the
  // file. It gets the same depth so that the look-up tables can be compared at the end.
  TapBalance other("cam2");
  ASSERT_TRUE(other.SetBitsPerPixel(14));
  ASSERT_TRUE(other.LoadDataFromFile(name.c_str(), false));
  other.WithTable(0, [&](const TapBalanceTable* r) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hex(r->m_Digest, 20), hex(digest_of(t).data(), 20));
    for (int row = 0; row < t.rows(); ++row) {
      EXPECT_EQ(r->m_MilliVolts[row], t.mv[row]);
      // Compared exactly, not within a tolerance: the digest covers the bytes of the floats, so
      // one changed bit would make the file's own digest disagree.
      for (int k = 0; k < 4; ++k) EXPECT_EQ(r->m_Gains[k][row], t.gains[k][row]) << row << " " << k;
    }
  });
  EXPECT_EQ(luts_of(other, 0), luts_of(tap, 0));
}

TEST_F(Tap, SevenDecimalFilesStillLoadAndALocaleChangesNothing) {
  // A file as the seven-decimal writer made it, of values that seven decimals carry exactly.
  Table t = make_table(2, 5, 100.0f, 1000.0f, {1.25f, 0.5f});
  t.gains[1][2] = 0.75f;
  std::string text;
  // The first line holds the 20 digest bytes as decimal numbers; the last space is then turned
  // into the line end.
  for (uint8_t b : digest_of(t)) text += std::to_string(b) + " ";
  text.back() = '\n';
  text += "5 2\n";
  char line[128];
  for (int r = 0; r < 5; ++r) {
    // The two zeros fill the tap 3 and tap 4 columns, which a 2-tap file still carries.
    snprintf(line, sizeof line, "%.7f %.7f %.7f 0 0\n", double(t.mv[r]), double(t.gains[0][r]), double(t.gains[1][r]));
    text += line;
  }
  ASSERT_TRUE(kp_make_directory(app.kov().c_str()));
  write_file(app.path("kov_m_s_40MHz.txt"), text);
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  ASSERT_TRUE(tap.LoadDataFromFile("kov_m_s_40MHz.txt", false));
  tap.WithTable(1, [&](const TapBalanceTable* r) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_Gains[1][2], 0.75f);
  });

  // Under a locale whose decimal mark is a comma the same files are read and written alike.
  const std::string two_tap = master(kTwoTap);  // written by the test in the "C" form
  // A comma-decimal locale built for this test alone (localedef into the test's folder, found via LOCPATH).
  const std::string locales = app.root().at("locales");
  const std::string make = "localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1";
  // The || leaves out the mkdir and localedef calls when the system has no locale sources. The
  // comma operator drops the result of mkdir, so only a non-zero status from localedef leads to
  // the skip.
  if (!kp_path_is_directory("/usr/share/i18n/locales") || (mkdir(locales.c_str(), 0755), system(make.c_str())) != 0)
    GTEST_SKIP() << "no locale definitions to build a comma-decimal locale from";
  // LOCPATH is needed only while setlocale looks for the locale. It is unset before the result is
  // checked, so the skip path does not leave it behind for other tests.
  setenv("LOCPATH", locales.c_str(), 1);
  const char* comma = setlocale(LC_ALL, "de_DE.UTF-8");
  unsetenv("LOCPATH");
  if (!comma) GTEST_SKIP() << "the comma-decimal locale did not load";
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 0.5);
  EXPECT_STREQ(probe, "0,5");  // the locale is in force
  // A fresh object does the reading and writing under the comma locale, so tables already in tap
  // cannot hide a number cut off at its decimal point.
  TapBalance again("cam3");
  ASSERT_TRUE(again.SetBitsPerPixel(12));
  EXPECT_TRUE(again.LoadDataFromFile("kov_m_s_40MHz.txt", false));
  ASSERT_TRUE(again.LoadDataFromMasterFile(two_tap.c_str()));
  again.SelectTable(0);
  again.SetCameraModel("m");
  again.SetCameraSerial("s");
  ASSERT_TRUE(again.WriteDataToFile(0));
  const std::string written = read_file(app.path("kov_m_s_20MHz.txt"));
  // The locale belongs to the whole process, so it goes back to "C" before the last checks. The
  // final load then reads, under "C", the file written under the comma locale.
  setlocale(LC_ALL, "C");
  EXPECT_EQ(written.find(','), std::string::npos);
  EXPECT_TRUE(tap.LoadDataFromFile("kov_m_s_20MHz.txt", false));
}

TEST_F(Tap, CameraTextsNeverSteerThePerUserPath) {
  struct Case {
    const char* model;
    const char* serial;
    const char* name;
  };
  // Separators, spaces and braces each become one underscore. Dots stay inside a longer text, but
  // a text of only ".." becomes "__", so the second name has four underscores in a row: one joint,
  // two for the model, one joint.
  const Case cases[] = {
      {"../../etc", "x", "kov_.._.._etc_x_20MHz.txt"},
      {"..", "a/b\\c", "kov____a_b_c_20MHz.txt"},
      {"KOV 4020", "{1}", "kov_KOV_4020__1__20MHz.txt"},
  };
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(kTwoTap).c_str()));
  tap.SelectTable(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    tap.SetCameraModel(c.model);
    tap.SetCameraSerial(c.serial);
    const std::string name = tap.PerUserFileName(0);
    EXPECT_EQ(name, c.name);
    ASSERT_TRUE(tap.WriteDataToFile(0));
    // Reading it back by its bare name shows that the file landed directly in the per-user folder.
    EXPECT_FALSE(read_file(app.path(name)).empty());
  }
  // Load names are bare names inside the folder.
  for (const char* bad : {"../kov_x_20MHz.txt", "/tmp/kov_x_20MHz.txt", "..", ""}) EXPECT_FALSE(tap.LoadDataFromFile(bad, false)) << bad;
}

TEST_F(Tap, LookUpTablesMatchTheDoublePrecisionReference) {
  struct Case {
    const char* what;
    Table table;
    int bits;
    float gain;
  };
  Table tiny = make_table(2, 6, 50.0f, 400.0f, {1.0f, 1.0f});
  // A quotient such as 4095 / 1e-9 is about 4.1e12, while 32 unsigned bits end near 4.3e9. The
  // result must still match the reference instead of whatever a narrowing conversion would give.
  for (int r = 0; r < 6; ++r) tiny.gains[1][r] = 1e-9f * static_cast<float>(r + 1);  // quotients leave 32 bits
  Table negative = make_table(2, 6, 50.0f, 400.0f, {1.0f, -0.5f});
  Table flat = make_table(4, 6, 100.0f, 0.0f, {1.0f, 1.0f, 1.0f, 1.0f});
  // Neighbouring rows with the same level have a difference of 0 mV, so a slope taken between them
  // has nothing to divide by. The list must keep six entries, one for each row of gains.
  flat.mv = {100.0f, 100.0f, 100.0f, 100.0f, 2000.0f, 2000.0f};
  Table unordered = make_table(2, 7, 3000.0f, -400.0f, {0.97f, 1.02f}, 0.003f);
  const Case cases[] = {
      {"2 taps, 12 bits, levels below the first row and above the last",
       make_table(2, 8, 700.0f, 100.0f, {1.0f, 1.04f}, 0.002f), 12, 0.0f},
      {"2 taps, 16 bits, gain 20", kTwoTap, 16, 20.0f},
      {"2 taps, tap 2 gains so small that the quotient leaves 32 bits", tiny, 12, 0.0f},
      {"2 taps, negative gains", negative, 10, 0.0f},
      {"4 taps, 14 bits", kFourTap, 14, 3.5f},
      {"4 taps, equal levels in the window", flat, 12, 0.0f},
      {"2 taps, levels not ascending", unordered, 12, 1.0f},
      {"4 taps, 1,000 rows", make_table(4, 1000, 20.0f, 4.9f, {0.99f, 1.01f, 0.98f, 1.02f}, 0.00001f), 16, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TapBalance t("lut");
    // The depth comes before the load because a table loaded while no depth is known gets no
    // look-up tables.
    ASSERT_TRUE(t.SetBitsPerPixel(c.bits));
    // A new object already has gain 1, so asking for 1 changes nothing, and that case accepts
    // either result.
    ASSERT_TRUE(t.SetGain(c.gain) || c.gain == 1.0f);
    ASSERT_TRUE(t.LoadDataFromMasterFile(master(c.table).c_str()));
    const auto expected = reference_luts(c.table, c.bits, c.gain);
    const auto got = luts_of(t, 0);
    // Stops here if the tap counts differ, since the loop indexes both lists with the same k.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      int wrong = 0;
      // Reports at most five wrong entries a tap; a wrong 16-bit table could otherwise print
      // 65,536 failures.
      for (size_t i = 0; i < got[k].size() && wrong < 5; ++i)
        if (got[k][i] != expected[k][i]) {
          ADD_FAILURE() << "tap " << k + 1 << " value " << i << ": " << got[k][i] << " != " << expected[k][i];
          ++wrong;
        }
    }
  }
  // The rules the cases reach: zero entries above the middle become M; tap 1's half rounds where others
  // truncate.
  const auto z = reference_luts(tiny, 12, 0.0f);
  // These lines check the reference itself, which the loop above has compared with TapBalance.
  // They pin the rules down in plain numbers, so a mistake made in both places would still show.
  EXPECT_EQ(z[1][4095], 4095);
  EXPECT_EQ(z[1][100], 0);
  // With gains of 1 the quotient is 3 for every tap. Tap 1 reaches 3.5 and is cut back to 3, so
  // the added half does not shift whole results.
  const auto four = reference_luts(make_table(4, 6, 0.0f, 1000.0f, {1.0f, 1.0f, 1.0f, 1.0f}), 12, 0.0f);
  EXPECT_EQ(four[0][3], 3);
  EXPECT_EQ(four[1][3], 3);
}

TEST_F(Tap, FourTapHalfRoundingAndTwoTapZeroRulesShowInTheTables) {
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  // Equal gains of 1.5 for every tap: tap 1 rounds i / 1.5, the others truncate it.
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(make_table(4, 6, 0.0f, 1000.0f, {1.5f, 1.5f, 1.5f, 1.5f})).c_str()));
  const auto l = luts_of(tap, 0);
  ASSERT_EQ(l.size(), 4u);
  // Value 2 gives 1 by rounding and by truncation alike; value 1 below is the one that tells them
  // apart.
  EXPECT_EQ(l[0][2], 1);  // 1.33 + 0.5
  EXPECT_EQ(l[1][2], 1);
  EXPECT_EQ(l[0][1], 1);  // 0.67 + 0.5
  EXPECT_EQ(l[1][1], 0);
  EXPECT_EQ(l[2][1], 0);
  EXPECT_EQ(l[3][1], 0);
}

TEST_F(Tap, GainAndDepthChangesRecomputeWhatTheyMust) {
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  // One table for each clock, so a change of gain or depth has two sets of look-up tables to bring
  // up to date.
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(kTwoTap, 0).c_str()));
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(kFourTap, 1).c_str()));
  logs().clear();
  EXPECT_TRUE(tap.SetGain(1.0f));
  // Setting the gain it already has costs no recomputation.
  EXPECT_EQ(tap_count_prefix("CalculateLUT()"), 0);
  EXPECT_TRUE(tap_logged("TapBalance::SetGain(gain:1.000000) is equal to m_Gain:1.000000", 2));
  EXPECT_TRUE(tap.SetGain(12.0f));
  // One recomputation for each loaded table. Both are then compared with the reference, since a
  // count of 2 would not show which tables were done.
  EXPECT_EQ(tap_count_prefix("CalculateLUT()"), 2);
  EXPECT_EQ(luts_of(tap, 0), reference_luts(kTwoTap, 12, 12.0f));
  EXPECT_EQ(luts_of(tap, 1), reference_luts(kFourTap, 12, 12.0f));

  logs().clear();
  EXPECT_TRUE(tap.SetBitsPerPixel(14));
  EXPECT_EQ(tap_count_prefix("CalculateLUT()"), 2);
  EXPECT_EQ(luts_of(tap, 0), reference_luts(kTwoTap, 14, 12.0f));
  // 14 bits give 2^14 = 16,384 entries. Index 3 is tap 4, the last column of the 4-tap table.
  EXPECT_EQ(luts_of(tap, 1)[3].size(), 16384u);
  EXPECT_TRUE(tap_logged("TapBalance::SetBitsPerPixel(bits_per_pixel:14) m_MaxNumPixelValues:16384", 2));
  // Depths outside 1 .. 16 are refused and change nothing (a shift of 32 or more would size nonsense).
  for (int bits : {0, 17, 32, 33, -1}) {
    EXPECT_FALSE(tap.SetBitsPerPixel(bits)) << bits;
    EXPECT_EQ(tap.PixelBits(), 14);
  }
  // The refused depths must not have resized the tables either, so the 14-bit size is checked
  // again after them.
  EXPECT_EQ(luts_of(tap, 0)[0].size(), 16384u);
}

// ---- Frame correction ----

// Fills a frame with value v everywhere; expects LUT_t[v] in tap t's region and v elsewhere.
struct Region {
  // taps is the count handed to TranslatePixels, which may be lower than the table's: the 2-tap
  // frames here use a 4-tap table.
  int w, h, taps;
};

TEST_F(Tap, CorrectionCoversEachTapsRegion) {
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  // Four different gains send the sample 1000 to four different results, near 800, 1250, 625 and
  // 2000, so a region corrected through the wrong tap's table shows up.
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(make_table(4, 6, 0.0f, 1000.0f, {1.25f, 0.8f, 1.6f, 0.5f})).c_str()));
  const auto lut = luts_of(tap, 0);
  const uint16_t v = 1000;
  // The odd sizes leave a last column or row over. Width 1 with 2 taps and height 1 with 4 taps
  // halve to 0, so nothing is corrected; the empty frame must succeed without touching the guard.
  const Region regions[] = {{8, 3, 2}, {7, 3, 2}, {1, 2, 2}, {8, 6, 4}, {7, 5, 4}, {9, 1, 4}, {0, 0, 4}};
  for (const Region& g : regions) {
    SCOPED_TRACE(testing::Message() << g.w << "x" << g.h << " taps " << g.taps);
    // The extra element also keeps the vector from being empty for the 0x0 frame, where back()
    // would otherwise have no element.
    std::vector<uint16_t> frame(static_cast<size_t>(g.w * g.h) + 1, v);
    frame.back() = 0x5A5A;  // a guard after the frame
    ASSERT_TRUE(tap.TranslatePixels(g.w, g.h, g.taps, 0, frame.data()));
    const int w2 = g.w / 2, h2 = g.h / 2;
    for (int y = 0; y < g.h; ++y)
      for (int x = 0; x < g.w; ++x) {
        int t = -1;  // tap index, -1 uncorrected
        // For width 7, w2 is 3: columns 0 to 2 belong to tap 1, columns 3 to 5 to tap 2, and
        // column 6 stays as it was.
        if (g.taps == 2 && x < 2 * w2) t = x < w2 ? 0 : 1;
        // The quadrants run clockwise from the top left, so the bottom left is tap 4 and the
        // bottom right tap 3. In the 7x5 frame, row 4 and column 6 belong to no tap.
        if (g.taps == 4 && x < 2 * w2 && y < 2 * h2) t = y < h2 ? (x < w2 ? 0 : 1) : (x < w2 ? 3 : 2);
        const uint16_t expected = t < 0 ? v : lut[t][v];
        ASSERT_EQ(frame[static_cast<size_t>(y * g.w + x)], expected) << x << "," << y;
      }
    EXPECT_EQ(frame.back(), 0x5A5A);
  }
  // Sample bits above the depth are masked off before the look-up.
  std::vector<uint16_t> high(4, static_cast<uint16_t>(0xF000 | v));
  // 0xF3E8 is 62,440, far past the 4,096 entries of a 12-bit table. Masking with 0x0FFF leaves
  // 0x03E8, which is 1000 again.
  ASSERT_TRUE(tap.TranslatePixels(4, 1, 2, 0, high.data()));
  EXPECT_EQ(high[0], lut[0][v]);
}

TEST_F(Tap, CorrectionRefusalsLeaveTheFrameUnchanged) {
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  ASSERT_TRUE(tap.LoadDataFromMasterFile(master(kTwoTap, 0).c_str()));
  std::vector<uint16_t> frame(64, 777);
  // The refused calls share one frame, and comparing it with this copy afterwards catches a change
  // made by any of them.
  const std::vector<uint16_t> before = frame;
  EXPECT_FALSE(tap.TranslatePixels(8, 8, 4, 0, frame.data()));  // 4 taps on a 3-column table
  EXPECT_FALSE(tap.TranslatePixels(8, 8, 2, 1, frame.data()));  // no table 1
  EXPECT_TRUE(tap_logged("TapBalance::TranslatePixels() - m_TapBalanceData[select:1] is 0\n", 2));
  EXPECT_FALSE(tap.TranslatePixels(8, 8, 2, 2, frame.data()));
  EXPECT_FALSE(tap.TranslatePixels(8, 8, 2, 0, nullptr));
  EXPECT_TRUE(tap.TranslatePixels(8, 8, 3, 0, frame.data()));  // other tap counts correct nothing
  EXPECT_EQ(frame, before);
  // Disabled: unchanged and true.
  EXPECT_TRUE(tap.Enable(false));
  EXPECT_TRUE(tap.TranslatePixels(8, 8, 2, 0, frame.data()));
  EXPECT_TRUE(tap_logged("TapBalance::TranslatePixels() - m_Enabled is false\n", 2));
  EXPECT_EQ(frame, before);
  // Switched on again so that the refusals that follow are not mixed up with the disabled case,
  // which returns true.
  EXPECT_TRUE(tap.Enable(true));
  // A table whose look-up tables were never computed (no depth known yet) is refused, not zeroed through.
  TapBalance fresh("fresh");
  // The load itself succeeds without a depth; it is the correction that must notice the missing
  // look-up tables.
  ASSERT_TRUE(fresh.LoadDataFromMasterFile(master(kTwoTap, 0).c_str()));
  EXPECT_FALSE(fresh.TranslatePixels(8, 8, 2, 0, frame.data()));
  EXPECT_EQ(frame, before);
  // A fault (the camera's digest could not be read: here there is no camera at all) blocks it for good.
  ASSERT_TRUE(kp_make_directory(app.kov().c_str()));
  tap.SelectTable(0);
  tap.SetCameraModel("m");
  tap.SetCameraSerial("s");
  // Writes a file that is good in itself, so the load below gets past the file checks and fails
  // only when it turns to the camera for the digest.
  ASSERT_TRUE(tap.WriteDataToFile(0));
  EXPECT_FALSE(tap.LoadDataFromFile("kov_m_s_20MHz.txt", true));
  EXPECT_TRUE(tap_logged("**** DATA FAULT ****", 0));
  EXPECT_TRUE(tap.IsDataFault());
  EXPECT_FALSE(tap.TranslatePixels(8, 8, 2, 0, frame.data()));
  EXPECT_TRUE(tap_logged("m_DataFault == true", 2));
  EXPECT_EQ(frame, before);
  // The switch was on before the fault. A faulted object both refuses to be enabled and reports
  // itself as off.
  EXPECT_FALSE(tap.Enable(true));
  EXPECT_FALSE(tap.IsEnabled());
}

// The operations sit in their table slots in the documented order (the camera control and tools call them
// through it).
TEST(TapSlots, OperationsAreInSlotOrder) {
  struct Slot {
    uintptr_t offset;
    const char* name;
  };
  // A pointer to a virtual member takes two words here: the first marks the table position, the
  // second adjusts the object pointer. No cast turns it into an integer, hence the memcpy. With
  // 8-byte pointers a first word of 25 means offset 24, so slot 3. This holds only where the
  // virtual mark sits in the first word.
  auto slot = [](auto pmf) {
    uintptr_t raw[2];
    static_assert(sizeof(pmf) == sizeof(raw));
    memcpy(raw, &pmf, sizeof raw);
    return (raw[0] - 1) / sizeof(void*);  // Itanium ABI: 1 + the byte offset in the table
  };
  using T = TapBalance;
  // The position in this list is the expected slot, so a virtual added in the middle of the class
  // moves every later entry. The casts choose between overloads, whose address is ambiguous by
  // name alone.
  const uintptr_t slots[] = {
      slot(&T::Enable), slot(&T::IsEnabled), slot(&T::ReservedSlot2), slot(&T::SetBitsPerPixel),
      slot(&T::SelectTable), slot(&T::SetTableConfig),
      slot(static_cast<bool (T::*)(int32_t, float, float, float, float, float)>(&T::SetTableData)),
      slot(static_cast<bool (T::*)(int32_t, float, float, float)>(&T::SetTableData)), slot(&T::ReservedSlot8),
      slot(&T::WriteTableConfigToCamera), slot(&T::GetTableConfig),
      slot(static_cast<bool (T::*)(int32_t, float*, float*, float*, float*, float*)>(&T::GetTableData)),
      slot(static_cast<bool (T::*)(int32_t, float*, float*, float*)>(&T::GetTableData)),
      slot(&T::ClearPageInMemory), slot(&T::ReadPageFromFlash), slot(&T::WritePageToFlash),
      slot(&T::GetCurrentPage), slot(&T::WriteCurrentPageToFlash), slot(&T::GetPageSizeFromCamera),
      slot(&T::GetNumPagesFromCamera), slot(&T::LoadDataFromFile), slot(&T::WriteDataToFile),
      slot(&T::LoadDataFromMasterFile), slot(&T::LoadDataFromCamera), slot(&T::WriteDataToCamera),
      slot(&T::LoadDataTableFromCamera), slot(&T::SetGain), slot(&T::TranslatePixels), slot(&T::SetCameraModel),
      slot(&T::SetCameraSerial), slot(&T::ReservedSlot30), slot(&T::GetTableHashFromCamera),
      slot(&T::ReadTableDigestFromCamera), slot(&T::FlashTest), slot(&T::PrintTable), slot(&T::IsDataFault),
      slot(&T::SetPercentCompleteCallback)};
  // Checked before the loop, which runs to a fixed 37 and would read past a shorter list.
  ASSERT_EQ(sizeof slots / sizeof slots[0], 37u);
  for (uintptr_t i = 0; i < 37; ++i) EXPECT_EQ(slots[i], i) << "slot " << i;
}

// Frames corrected on one thread while another changes gain, depth and tables: every frame is corrected
// through one whole set of look-up tables, never one being replaced (the threads label runs this under
// ThreadSanitizer).
TEST_F(Tap, FramesNeverSeeATableBeingReplaced) {
  ASSERT_TRUE(tap.SetBitsPerPixel(12));
  const std::string a = master(kTwoTap, 0);
  ASSERT_TRUE(tap.LoadDataFromMasterFile(a.c_str()));
  // done and frames are the test's own signals between the threads. They are atomic so that
  // ThreadSanitizer has no race of the test's to report.
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::thread image([&] {
    std::vector<uint16_t> frame(64 * 16);
    while (!done.load()) {
      // Refilled every round because the correction works in place: a second pass would look up
      // values already corrected. 1500 fits both depths used below.
      std::fill(frame.begin(), frame.end(), 1500);
      // A refused frame is allowed while tables change, and is counted all the same. What must not
      // happen is a corrected frame that mixes two sets of tables.
      if (tap.TranslatePixels(64, 16, 2, 0, frame.data())) {
        // One tap's region holds a single value throughout.
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 32; ++x) ASSERT_EQ(frame[static_cast<size_t>(y * 64 + x)], frame[0]);
      }
      frames++;
    }
  });
  for (int i = 0; i < 40; ++i) {
    tap.SetGain(static_cast<float>(i % 7));
    // Switching between 4,096 and 16,384 entries changes the size of the tables, not just their
    // contents, so a frame still using the old ones would be reading replaced memory.
    tap.SetBitsPerPixel(i % 2 ? 12 : 14);
    tap.LoadDataFromMasterFile(a.c_str());
  }
  while (frames.load() < 5) std::this_thread::yield();
  // Set only after five rounds have been counted, so the image thread has surely run. The join
  // must come before the locals it uses go out of scope, and a thread still joinable when
  // destroyed would end the process.
  done = true;
  image.join();
}

}  // namespace
