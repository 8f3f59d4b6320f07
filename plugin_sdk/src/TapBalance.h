// TapBalance: one camera's two tap-balance tables (table 0 for the 20 MHz pixel clock, table 1 for 40 MHz),
// their per-tap look-up tables, the master and per-user table files, the correction of frames, and the
// transfers of the tables to and from the camera's flash over the text channel.
//
// Threads: TranslatePixels runs on the image thread while SetGain, SetBitsPerPixel, the loaders and the
// transfers run on the plug-in's and the application's threads. Every access to a table record or its
// look-up tables holds m_TableLock, so a frame is corrected through one consistent set of tables and never
// through one being replaced or resized. Transfers with the camera (page, row, directory and download
// operations) hold the camera's channel lock (TextProtocol::channel(), re-entrant) for the whole
// operation, so no other exchange and no other transfer comes between their commands in the camera's one
// page buffer. Order: channel lock before m_TableLock, never the reverse. The three flags are atomic bytes.
// Owns: both table records (created and freed here); the text channel is borrowed from the camera control
// and must outlive the object; the progress callback's context is the caller's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kov/module_logger.h"

namespace kov::plugin_sdk {

class TextProtocol;

enum : int32_t { TAP_BALANCE_SELECT_20MHZ = 0, TAP_BALANCE_SELECT_40MHZ = 1 };

// Called after each row of a camera download with (context, row, rows).
typedef void (*PercentCompleteCallback)(uintptr_t context, int32_t row, int32_t rows);

// Bounds every table must meet before anything is allocated for it.
inline constexpr int32_t kTapTableMinRows = 4;  // the look-up fit spans four rows
inline constexpr int32_t kTapTableMaxRows = 1000;
inline constexpr int32_t kTapTableDirBytes = 57;
inline constexpr int32_t kTapTableEntryBytes = 28;

struct TapBalanceTable {
  int32_t m_PixelValueCount = 0;  // entries of each LUT (= m_MaxNumPixelValues)
  uint8_t m_Digest[20] = {};
  int32_t m_TapCount = 0;  // 2 or 4
  int32_t m_RowCount = 0;
  std::vector<float> m_MilliVolts;      // rows, ascending
  std::vector<float> m_Gains[4];        // per tap, rows
  std::vector<uint16_t> m_Luts[4];      // per tap, m_PixelValueCount
  bool m_LutsValid = false;             // the LUTs were computed for the data, gain and depth in force
};

// The SHA-1 of a table: tap count, row count (int32), mV column, tap 1 and tap 2 gains and, for 4 taps, tap
// 3 and tap 4 gains (float32 each), all little-endian. False for a null table or out, or a tap count other
// than 2 or 4.
bool ComputeTableDigest(const TapBalanceTable* table, uint8_t out[20]);

class TapBalance final {
 public:
  explicit TapBalance(const char* group_id);
  ~TapBalance();
  TapBalance(const TapBalance&) = delete;
  TapBalance& operator=(const TapBalance&) = delete;

  // ---- The 37 operations, in slot order ----
  virtual bool Enable(bool enable);
  virtual bool IsEnabled();
  virtual bool ReservedSlot2(int32_t ignored);
  virtual bool SetBitsPerPixel(int32_t bits);
  virtual bool SelectTable(int32_t select);
  virtual bool SetTableConfig(int32_t rows, int32_t taps);
  virtual bool SetTableData(int32_t row, float mv, float tap1, float tap2, float tap3, float tap4);
  virtual bool SetTableData(int32_t row, float mv, float tap1, float tap2);
  virtual bool ReservedSlot8();
  virtual bool WriteTableConfigToCamera();
  virtual bool GetTableConfig(int32_t* rows, int32_t* taps);
  virtual bool GetTableData(int32_t row, float* mv, float* tap1, float* tap2, float* tap3, float* tap4);
  virtual bool GetTableData(int32_t row, float* mv, float* tap1, float* tap2);
  virtual bool ClearPageInMemory();
  virtual bool ReadPageFromFlash(int32_t page);
  virtual bool WritePageToFlash(int32_t page);
  virtual int32_t GetCurrentPage();
  virtual bool WriteCurrentPageToFlash();
  virtual int32_t GetPageSizeFromCamera();
  virtual int32_t GetNumPagesFromCamera();
  virtual bool LoadDataFromFile(const char* file_name, bool check_camera);
  virtual bool WriteDataToFile(int32_t ignored);
  virtual bool LoadDataFromMasterFile(const char* file_name);
  virtual bool LoadDataFromCamera(int32_t ignored);
  virtual bool WriteDataToCamera();
  virtual bool LoadDataTableFromCamera(int32_t select, int32_t ignored);
  virtual bool SetGain(float gain);
  virtual bool TranslatePixels(int32_t width, int32_t height, int32_t taps, int32_t select, uint16_t* pixels);
  virtual bool SetCameraModel(const char* text);
  virtual bool SetCameraSerial(const char* text);
  virtual bool ReservedSlot30();
  virtual bool GetTableHashFromCamera(int32_t select, uint8_t out[20]);
  virtual bool ReadTableDigestFromCamera(int32_t select);
  virtual void FlashTest();
  virtual bool PrintTable(int32_t select);
  virtual bool IsDataFault();
  virtual bool SetPercentCompleteCallback(PercentCompleteCallback callback, uintptr_t context);

  // ---- Not virtual ----
  bool AllocateTable(int32_t select, int32_t rows, int32_t columns, int32_t pixel_values);
  // Computes the LUTs of `table` for `gain` and the depth in force; the caller holds m_TableLock.
  bool CalculateLUT(float gain, TapBalanceTable* table, int32_t select);
  bool ReadData(int32_t offset, uint8_t* destination, int32_t count);
  bool WriteData(int32_t offset, const uint8_t* source, int32_t count);

  // The text channel (set by the camera control after construction).
  void SetTextProtocol(TextProtocol* text_protocol) { m_TextProtocol = text_protocol; }
  // The per-user file name of a table ("kov_<model>_<serial>_20MHz.txt" / "_40MHz.txt") with every
  // character of model and serial outside letters, digits, '-', '_' and '.' replaced by '_', and a "." or
  // ".." text replaced as a whole, so camera texts never steer the path. Empty for a select other than 0/1.
  std::string PerUserFileName(int32_t select) const;
  // The per-user folder: "KOV" under the platform's local application data folder; empty when that folder
  // is unknown. With create, missing folders are made (one level each); empty when that fails.
  static std::string PerUserFolder(bool create);

  // State, for the camera control and tests.
  bool IsDataValid() const { return m_DataValid.load() == 1; }
  int32_t PixelBits() const;
  float Gain() const;
  // Runs fn with the table record of select (or null) under m_TableLock.
  template <class F>
  auto WithTable(int32_t select, F fn) const {
    std::lock_guard<std::mutex> guard(m_TableLock);
    return fn(select == 0 || select == 1 ? m_TapBalanceData[select].get() : nullptr);
  }
  ModuleLogger& Logger() { return m_Logger; }

 private:
  bool LoadTableText(const char* function, const char* file_name, const std::string& path, bool per_user,
                     bool check_camera);
  void InstallTable(int32_t select, TapBalanceTable&& parsed, bool compute_lut);
  bool TableInBounds(int32_t rows, int32_t columns, int32_t offset) const;
  bool Recv(char reply[256]);
  bool QueryNumber(const char* command, int32_t* value, const char* function);
  bool GetRow(int32_t row, int32_t columns, float* values, bool store);
  bool SetRow(int32_t row, int32_t columns, const float* values);
  bool DownloadTable(int32_t select, bool checked);
  void FinishDownload(int32_t select, bool ok);

  TextProtocol* m_TextProtocol = nullptr;
  std::atomic<uint8_t> m_Enabled{1};
  std::atomic<uint8_t> m_DataValid{1};
  std::atomic<uint8_t> m_DataFault{0};
  int32_t m_PixelBits = 0;
  int32_t m_MaxNumPixelValues = 0;
  int32_t m_NumRows[2] = {0, 0};
  int32_t m_NumCols[2] = {0, 0};
  int32_t m_TableSizeInBytes[2] = {0, 0};
  uint8_t m_TableConfigured[2] = {0, 0};
  char m_CameraModel[64] = {};
  char m_CameraSerial[64] = {};
  int32_t m_TableOffset[2] = {0, 0};
  int32_t m_TableSelect = -1;
  int32_t m_PageSize = 0;
  int32_t m_NumPages = 0;
  int32_t m_CurrPage = -1;
  bool m_PageDirty = false;  // the page buffer holds writes not yet stored
  bool m_DirectoryInBounds[2] = {false, false};  // the last directory read gave usable dimensions
  float m_Gain = 1.0f;
  PercentCompleteCallback m_PercentCompleteCallback = nullptr;
  uintptr_t m_PercentCompleteContext = 0;
  std::unique_ptr<TapBalanceTable> m_TapBalanceData[2];
  ModuleLogger m_Logger;
  mutable std::mutex m_TableLock;
};

}  // namespace kov::plugin_sdk
