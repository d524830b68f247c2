// HDF5 output of qlsn stream, through the HDF5 C library. The file holds:
//
//   /frames    one row a frame: a compound of one member per streamed source,
//              named "CH:SRC" as the CSV columns, each in its delivery type
//              (48-bit integers widened to 64 bits); chunked and extendible,
//              optionally compressed (shuffle + deflate); attributes, one
//              value per member in member order: channel_names,
//              source_names, scale, decimal_exponent, binary_exponent, and
//              unit where the device names units
//   /buffers   one row a buffer: first_frame (index in /frames), frames,
//              flags (QL_SN_BUFFER_... bits, named by the dataset's
//              attributes FIRST_FRAME, STREAM_END, ...), gap_before (1 when
//              frames were dropped before the buffer), utc and monotonic
//              (seconds, when its buffer-ready event was taken),
//              gap_frames_estimate (frames lost before it, estimated; -1
//              where no estimate can be made)
//   /elements  one row a streamed source: name, channel, source, the
//              device's channel and source names, identities, data types
//              (wire and delivery, code and name), exponents, scale,
//              encoding, unit
//   attributes of the root: locator, device_name and serial (where the
//              device serves them), library_version, protocol_version,
//              start_time, command_line, stream_mode, frame_rate and
//              frames_per_packet (when the device reports them),
//              qlsn_format; at the end end_time, stopped, frames, gaps
//
// qlsn_format 2 is format 1 with the names, units, times and estimates
// added; a reader takes what it knows by name and ignores the rest.
//
// Frames are collected in a chunk-sized staging block and written a chunk at
// a time; the buffer table likewise in blocks. flush() writes what is staged
// and flushes the file, about once a second; close() writes the rest, so a
// recording stopped by Ctrl-C or a lost device is complete up to its last
// buffer.
#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "base/Failure.h"
#include "device/DataTypes.h"
#include "sinks/Sinks.h"

namespace qlsn::tool {

namespace {

using Clock = std::chrono::steady_clock;

// An HDF5 identifier closed by its close function when this goes.
class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hid() { reset(); }
  Hid(Hid &&o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
  Hid &operator=(Hid &&o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      close_ = o.close_;
      o.id_ = H5I_INVALID_HID;
    }
    return *this;
  }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; false when closing failed (for the file: data not written).
  bool reset() {
    bool ok = true;
    if (id_ >= 0 && close_) ok = close_(id_) >= 0;
    id_ = H5I_INVALID_HID;
    return ok;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// The innermost message of HDF5's error stack ("unable to open file").
std::string hdf5Error() {
  std::string text;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t *e, void *data) -> herr_t {
        if (e && e->desc) *static_cast<std::string *>(data) = e->desc;
        return 0;
      },
      &text);
  H5Eclear2(H5E_DEFAULT);
  return text.empty() ? std::string("HDF5 error") : text;
}

hid_t fileTypeOf(int32_t delivery) {
  switch (delivery) {
    case QL_SN_DTYPE_INT8: return H5T_STD_I8LE;
    case QL_SN_DTYPE_UINT8: return H5T_STD_U8LE;
    case QL_SN_DTYPE_INT16: return H5T_STD_I16LE;
    case QL_SN_DTYPE_UINT16: return H5T_STD_U16LE;
    case QL_SN_DTYPE_INT32: return H5T_STD_I32LE;
    case QL_SN_DTYPE_UINT32: return H5T_STD_U32LE;
    case QL_SN_DTYPE_INT48:
    case QL_SN_DTYPE_INT64: return H5T_STD_I64LE;
    case QL_SN_DTYPE_UINT48:
    case QL_SN_DTYPE_UINT64: return H5T_STD_U64LE;
    case QL_SN_DTYPE_FLOAT32: return H5T_IEEE_F32LE;
    case QL_SN_DTYPE_FLOAT64: return H5T_IEEE_F64LE;
    default: return H5I_INVALID_HID;
  }
}

bool widened(int32_t delivery) { return delivery == QL_SN_DTYPE_INT48 || delivery == QL_SN_DTYPE_UINT48; }

// Frames of about this many bytes make one chunk.
constexpr size_t kChunkBytes = size_t{1} << 20;
// Buffer table rows written at a time.
constexpr size_t kRowsPerWrite = 4096;

struct ElementRow {
  const char *name;
  uint32_t channel;
  uint32_t source;
  int32_t identity1, identity2, identity3;
  int32_t dataType;
  const char *dataTypeName;
  int32_t deliveryType;
  const char *deliveryTypeName;
  int32_t decimalExponent;
  int32_t binaryExponent;
  double scale;
  int32_t encoding;
  const char *channelName;
  const char *sourceName;
  const char *unit;
};

// The layout of qlsn's HDF5 files (qlsn_format).
constexpr int32_t kFormat = 2;

// One row of the buffer table as the file holds it.
struct FileRow {
  uint64_t firstFrame;
  uint32_t frames;
  uint32_t flags;
  uint8_t gapBefore;
  double utc;
  double monotonic;
  int64_t gapFrames;
};

class Hdf5Sink final : public StreamSink {
 public:
  Hdf5Sink(const std::string &path, const StreamDescription &r, int compressLevel) : path_(path), r_(r) {
    // Errors are taken from the error stack into the failure message.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (compressLevel > 0 && H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0)
      throw Failure("cannot write " + path_ + ": this HDF5 library has no deflate filter for --compress");

    // The file's frame layout: the elements packed in frame order.
    size_t offset = 0;
    for (const auto &e : r_.elements) {
      const size_t size = widened(e.info.delivery) ? 8 : e.size;
      offsets_.push_back(offset);
      offset += size;
      direct_ = direct_ && !widened(e.info.delivery);
    }
    fileFrameSize_ = offset;
    chunkFrames_ = std::max<size_t>(1, kChunkBytes / std::max<size_t>(1, fileFrameSize_));
    staging_.resize(chunkFrames_ * fileFrameSize_);

    file_ = Hid(H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file_.valid()) fail("cannot create the file");

    frameType_ = Hid(H5Tcreate(H5T_COMPOUND, std::max<size_t>(1, fileFrameSize_)), H5Tclose);
    if (!frameType_.valid()) fail("cannot create the frame type");
    for (size_t i = 0; i < r_.elements.size(); ++i)
      if (H5Tinsert(frameType_.get(), r_.elements[i].info.name().c_str(), offsets_[i],
                    fileTypeOf(r_.elements[i].info.delivery)) < 0)
        fail("cannot describe source " + r_.elements[i].info.name());
    frames_ = createTable("frames", frameType_.get(), chunkFrames_, compressLevel);

    rowType_ = Hid(H5Tcreate(H5T_COMPOUND, sizeof(FileRow)), H5Tclose);
    if (!rowType_.valid() || H5Tinsert(rowType_.get(), "first_frame", HOFFSET(FileRow, firstFrame), H5T_STD_U64LE) < 0 ||
        H5Tinsert(rowType_.get(), "frames", HOFFSET(FileRow, frames), H5T_STD_U32LE) < 0 ||
        H5Tinsert(rowType_.get(), "flags", HOFFSET(FileRow, flags), H5T_STD_U32LE) < 0 ||
        H5Tinsert(rowType_.get(), "gap_before", HOFFSET(FileRow, gapBefore), H5T_STD_U8LE) < 0 ||
        H5Tinsert(rowType_.get(), "utc", HOFFSET(FileRow, utc), H5T_IEEE_F64LE) < 0 ||
        H5Tinsert(rowType_.get(), "monotonic", HOFFSET(FileRow, monotonic), H5T_IEEE_F64LE) < 0 ||
        H5Tinsert(rowType_.get(), "gap_frames_estimate", HOFFSET(FileRow, gapFrames), H5T_STD_I64LE) < 0)
      fail("cannot create the buffer table type");
    // A row's estimate written back once it is final, alone.
    estimateType_ = Hid(H5Tcreate(H5T_COMPOUND, sizeof(int64_t)), H5Tclose);
    if (!estimateType_.valid() || H5Tinsert(estimateType_.get(), "gap_frames_estimate", 0, H5T_NATIVE_INT64) < 0)
      fail("cannot create the buffer table type");
    // In the file without the row's padding.
    Hid packedRow(H5Tcopy(rowType_.get()), H5Tclose);
    if (!packedRow.valid() || H5Tpack(packedRow.get()) < 0) fail("cannot create the buffer table type");
    buffers_ = createTable("buffers", packedRow.get(), kRowsPerWrite, 0);
    static const struct {
      const char *name;
      uint32_t bit;
    } kFlags[] = {{"FIRST_FRAME", QL_SN_BUFFER_FIRST_FRAME}, {"STREAM_END", QL_SN_BUFFER_STREAM_END},
                  {"SEGMENT_END", QL_SN_BUFFER_SEGMENT_END}, {"INTERLEAVED", QL_SN_BUFFER_INTERLEAVED},
                  {"DATA_LOST", QL_SN_BUFFER_DATA_LOST},     {"PACKED_INVALID", QL_SN_BUFFER_PACKED_INVALID}};
    for (const auto &f : kFlags) numberAttribute(buffers_.get(), f.name, H5T_STD_U32LE, &f.bit);
    stringAttribute(buffers_.get(), "utc", "seconds since 1970-01-01 UTC when the buffer-ready event was taken");
    stringAttribute(buffers_.get(), "monotonic", "seconds of the host's monotonic clock at the same moment");
    stringAttribute(buffers_.get(), "gap_frames_estimate",
                    "frames lost before the buffer, estimated from the host's time and the frame rate "
                    "(-1: no estimate; 0: no gap)");

    writeElements();
    writeSourceAttributes();
    stringAttribute(file_.get(), "locator", r_.locator);
    if (!r_.deviceName.empty()) stringAttribute(file_.get(), "device_name", r_.deviceName);
    if (!r_.serial.empty()) stringAttribute(file_.get(), "serial", r_.serial);
    stringAttribute(file_.get(), "library_version", r_.library);
    stringAttribute(file_.get(), "protocol_version", r_.protocol);
    stringAttribute(file_.get(), "start_time", r_.startTime);
    stringAttribute(file_.get(), "command_line", r_.commandLine);
    stringAttribute(file_.get(), "stream_mode", r_.mode);
    if (r_.frameRate) numberAttribute(file_.get(), "frame_rate", H5T_IEEE_F64LE, &*r_.frameRate);
    if (r_.framesPerPacket) numberAttribute(file_.get(), "frames_per_packet", H5T_STD_U32LE, &*r_.framesPerPacket);
    numberAttribute(file_.get(), "qlsn_format", H5T_STD_I32LE, &kFormat);
    lastFlush_ = Clock::now();
  }

  SinkInfo info() const override { return {path_, "hdf5"}; }

  void begin() override {}

  void write(const Block &b, const BufferRow &row) override {
    if (row.gapBefore) gapRows_.push_back(rowsWritten_ + rows_.size());
    rows_.push_back(FileRow{row.firstFrame, row.frames, row.flags, row.gapBefore, utcSeconds(row.taken),
                            monotonicSeconds(row.taken), row.gapFrames});
    if (rows_.size() >= kRowsPerWrite) writeRows();
    const bool interleaved = (b.flags & QL_SN_BUFFER_INTERLEAVED) != 0;
    size_t f = 0;
    while (f < row.frames) {
      const size_t n = std::min<size_t>(row.frames - f, chunkFrames_ - staged_);
      uint8_t *to = staging_.data() + staged_ * fileFrameSize_;
      if (direct_ && interleaved) {
        // The buffer's frames are the file's frames byte for byte.
        std::memcpy(to, b.data[0] + f * r_.frameSize, n * fileFrameSize_);
      } else {
        for (size_t k = 0; k < n; ++k, to += fileFrameSize_)
          for (size_t i = 0; i < r_.elements.size(); ++i) copyValue(to + offsets_[i], valueAt(b, r_, f + k, i), i);
      }
      staged_ += n;
      f += n;
      if (staged_ == chunkFrames_) writeStaged();
    }
  }

  // The final estimate goes into the gap's row: the staged one, or the one
  // in the file.
  void gapEstimated(size_t gap, int64_t frames) override {
    if (gap < gapsDone_ || gap - gapsDone_ >= gapRows_.size()) return;
    while (gapsDone_ < gap) {
      gapRows_.pop_front();
      ++gapsDone_;
    }
    const uint64_t index = gapRows_.front();
    gapRows_.pop_front();
    ++gapsDone_;
    if (index >= rowsWritten_) {
      rows_[index - rowsWritten_].gapFrames = frames;
      return;
    }
    const hsize_t start = index, one = 1;
    Hid fileSpace(H5Dget_space(buffers_.get()), H5Sclose);
    Hid memSpace(H5Screate_simple(1, &one, nullptr), H5Sclose);
    if (!fileSpace.valid() || !memSpace.valid() ||
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &one, nullptr) < 0 ||
        H5Dwrite(buffers_.get(), estimateType_.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, &frames) < 0)
      fail("cannot write the buffer table");
  }

  void flush() override {
    const auto now = Clock::now();
    if (now - lastFlush_ < std::chrono::seconds(1)) return;
    lastFlush_ = now;
    writeStaged();
    writeRows();
    if (H5Fflush(file_.get(), H5F_SCOPE_LOCAL) < 0) fail("cannot flush the file");
  }

  void close(const Ending &ending) override {
    if (!file_.valid()) return;
    writeStaged();
    writeRows();
    stringAttribute(file_.get(), "end_time", ending.endTime);
    stringAttribute(file_.get(), "stopped", ending.stopped);
    numberAttribute(file_.get(), "frames", H5T_STD_U64LE, &ending.frames);
    numberAttribute(file_.get(), "gaps", H5T_STD_U64LE, &ending.gaps);
    frames_.reset();
    buffers_.reset();
    frameType_.reset();
    rowType_.reset();
    estimateType_.reset();
    if (!file_.reset()) fail("cannot close the file");
    // As for the other formats: on storage once qlsn is done.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw Failure("cannot write " + path_ + ": " + std::strerror(error));
  }

 private:
  [[noreturn]] void fail(const std::string &what) {
    throw Failure("cannot write " + path_ + ": " + what + " (" + hdf5Error() + ")");
  }

  // An empty, extendible, chunked one-dimensional dataset of `type`.
  Hid createTable(const char *name, hid_t type, size_t chunkRows, int compressLevel) {
    const hsize_t dims = 0, maxDims = H5S_UNLIMITED, chunk = chunkRows;
    Hid space(H5Screate_simple(1, &dims, &maxDims), H5Sclose);
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    Hid dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    if (!space.valid() || !dcpl.valid() || !dapl.valid() || H5Pset_chunk(dcpl.get(), 1, &chunk) < 0 ||
        H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER) < 0)
      fail(std::string("cannot set up dataset ") + name);
    if (compressLevel > 0 &&
        (H5Pset_shuffle(dcpl.get()) < 0 || H5Pset_deflate(dcpl.get(), static_cast<unsigned>(compressLevel)) < 0))
      fail("cannot set up compression");
    // Room for a few chunks in the chunk cache, so that a chunk filled in
    // several writes stays in memory until it is complete.
    const size_t chunkBytes = chunkRows * H5Tget_size(type);
    H5Pset_chunk_cache(dapl.get(), 521, 4 * chunkBytes, 1.0);
    Hid ds(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, dcpl.get(), dapl.get()), H5Dclose);
    if (!ds.valid()) fail(std::string("cannot create dataset ") + name);
    return ds;
  }

  // Appends `count` rows of `type` from `data` to dataset `ds` of `size` rows.
  void append(const Hid &ds, hid_t type, const void *data, size_t count, uint64_t &size, const char *what) {
    if (count == 0) return;
    const hsize_t start = size, n = count, newSize = size + count;
    if (H5Dset_extent(ds.get(), &newSize) < 0) fail(std::string("cannot extend ") + what);
    Hid fileSpace(H5Dget_space(ds.get()), H5Sclose);
    Hid memSpace(H5Screate_simple(1, &n, nullptr), H5Sclose);
    if (!fileSpace.valid() || !memSpace.valid() ||
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &n, nullptr) < 0 ||
        H5Dwrite(ds.get(), type, memSpace.get(), fileSpace.get(), H5P_DEFAULT, data) < 0)
      fail(std::string("cannot write ") + what);
    size = newSize;
  }

  void writeStaged() {
    append(frames_, frameType_.get(), staging_.data(), staged_, framesWritten_, "frames");
    staged_ = 0;
  }

  void writeRows() {
    append(buffers_, rowType_.get(), rows_.data(), rows_.size(), rowsWritten_, "the buffer table");
    rows_.clear();
  }

  // One value into the file's frame: as it is, or a 48-bit integer widened.
  void copyValue(uint8_t *to, const uint8_t *from, size_t i) const {
    const int32_t delivery = r_.elements[i].info.delivery;
    if (!widened(delivery)) {
      std::memcpy(to, from, r_.elements[i].size);
      return;
    }
    uint64_t v = 0;
    std::memcpy(&v, from, 6);
    if (delivery == QL_SN_DTYPE_INT48 && (v & (uint64_t{1} << 47)) != 0) v |= ~((uint64_t{1} << 48) - 1);
    std::memcpy(to, &v, 8);
  }

  void writeElements() {
    Hid str(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!str.valid() || H5Tset_size(str.get(), H5T_VARIABLE) < 0 || H5Tset_cset(str.get(), H5T_CSET_UTF8) < 0)
      fail("cannot create a string type");
    Hid type(H5Tcreate(H5T_COMPOUND, sizeof(ElementRow)), H5Tclose);
    const struct {
      const char *name;
      size_t offset;
      hid_t type;
    } members[] = {
        {"name", HOFFSET(ElementRow, name), str.get()},
        {"channel", HOFFSET(ElementRow, channel), H5T_STD_U32LE},
        {"source", HOFFSET(ElementRow, source), H5T_STD_U32LE},
        {"identity1", HOFFSET(ElementRow, identity1), H5T_STD_I32LE},
        {"identity2", HOFFSET(ElementRow, identity2), H5T_STD_I32LE},
        {"identity3", HOFFSET(ElementRow, identity3), H5T_STD_I32LE},
        {"data_type", HOFFSET(ElementRow, dataType), H5T_STD_I32LE},
        {"data_type_name", HOFFSET(ElementRow, dataTypeName), str.get()},
        {"delivery_type", HOFFSET(ElementRow, deliveryType), H5T_STD_I32LE},
        {"delivery_type_name", HOFFSET(ElementRow, deliveryTypeName), str.get()},
        {"decimal_exponent", HOFFSET(ElementRow, decimalExponent), H5T_STD_I32LE},
        {"binary_exponent", HOFFSET(ElementRow, binaryExponent), H5T_STD_I32LE},
        {"scale", HOFFSET(ElementRow, scale), H5T_IEEE_F64LE},
        {"encoding", HOFFSET(ElementRow, encoding), H5T_STD_I32LE},
        {"channel_name", HOFFSET(ElementRow, channelName), str.get()},
        {"source_name", HOFFSET(ElementRow, sourceName), str.get()},
        {"unit", HOFFSET(ElementRow, unit), str.get()},
    };
    if (!type.valid()) fail("cannot create the element type");
    for (const auto &m : members)
      if (H5Tinsert(type.get(), m.name, m.offset, m.type) < 0) fail("cannot create the element type");

    std::vector<std::string> texts;
    texts.reserve(3 * r_.elements.size());
    std::vector<ElementRow> rows;
    for (const auto &e : r_.elements) {
      const SourceInfo &s = e.info;
      texts.push_back(s.name());
      const char *name = texts.back().c_str();
      texts.push_back(typeText(s.type));
      const char *typeName = texts.back().c_str();
      texts.push_back(typeText(s.delivery));
      rows.push_back(ElementRow{name, s.channel, s.source, s.identity[0], s.identity[1], s.identity[2], s.type,
                                typeName, s.delivery, texts.back().c_str(), s.decimalExponent, s.binaryExponent,
                                s.scale, s.encoding, s.channelName.c_str(), s.sourceName.c_str(), s.unit.c_str()});
    }
    const hsize_t n = rows.size();
    Hid space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    Hid ds(H5Dcreate2(file_.get(), "elements", type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
           H5Dclose);
    if (!ds.valid() || (n > 0 && H5Dwrite(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) < 0))
      fail("cannot write the element table");
  }

  // The unit of each column of /frames as attributes of it, one value per
  // member in member order; a unit only where the device names one.
  void writeSourceAttributes() {
    std::vector<double> scale;
    std::vector<int32_t> decimal, binary;
    std::vector<std::string> channels, sources, units;
    bool anyUnit = false;
    for (const auto &e : r_.elements) {
      scale.push_back(e.info.scale);
      decimal.push_back(e.info.decimalExponent);
      binary.push_back(e.info.binaryExponent);
      channels.push_back(e.info.channelName);
      sources.push_back(e.info.sourceName);
      units.push_back(e.info.unit);
      anyUnit = anyUnit || !e.info.unit.empty();
    }
    arrayAttribute(frames_.get(), "scale", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, scale.data(), scale.size());
    arrayAttribute(frames_.get(), "decimal_exponent", H5T_STD_I32LE, H5T_NATIVE_INT32, decimal.data(), decimal.size());
    arrayAttribute(frames_.get(), "binary_exponent", H5T_STD_I32LE, H5T_NATIVE_INT32, binary.data(), binary.size());
    textsAttribute(frames_.get(), "channel_names", channels);
    textsAttribute(frames_.get(), "source_names", sources);
    if (anyUnit) textsAttribute(frames_.get(), "unit", units);
  }

  void arrayAttribute(hid_t on, const char *name, hid_t fileType, hid_t memType, const void *values, size_t n) {
    const hsize_t dims = n;
    Hid space(H5Screate_simple(1, &dims, nullptr), H5Sclose);
    Hid attr(H5Acreate2(on, name, fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!attr.valid() || (n > 0 && H5Awrite(attr.get(), memType, values) < 0))
      fail(std::string("cannot write attribute ") + name);
  }

  void textsAttribute(hid_t on, const char *name, const std::vector<std::string> &values) {
    Hid str(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!str.valid() || H5Tset_size(str.get(), H5T_VARIABLE) < 0 || H5Tset_cset(str.get(), H5T_CSET_UTF8) < 0)
      fail(std::string("cannot write attribute ") + name);
    std::vector<const char *> texts;
    for (const auto &v : values) texts.push_back(v.c_str());
    arrayAttribute(on, name, str.get(), str.get(), texts.data(), texts.size());
  }

  void stringAttribute(hid_t on, const char *name, const std::string &value) {
    Hid str(H5Tcopy(H5T_C_S1), H5Tclose);
    Hid space(H5Screate(H5S_SCALAR), H5Sclose);
    if (!str.valid() || !space.valid() || H5Tset_size(str.get(), H5T_VARIABLE) < 0 ||
        H5Tset_cset(str.get(), H5T_CSET_UTF8) < 0)
      fail(std::string("cannot write attribute ") + name);
    Hid attr(H5Acreate2(on, name, str.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char *text = value.c_str();
    if (!attr.valid() || H5Awrite(attr.get(), str.get(), &text) < 0) fail(std::string("cannot write attribute ") + name);
  }

  void numberAttribute(hid_t on, const char *name, hid_t type, const void *value) {
    Hid space(H5Screate(H5S_SCALAR), H5Sclose);
    Hid attr(H5Acreate2(on, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!attr.valid() || H5Awrite(attr.get(), type, value) < 0) fail(std::string("cannot write attribute ") + name);
  }

  std::string path_;
  const StreamDescription r_;
  std::vector<size_t> offsets_;  // of each element in the file's frame
  size_t fileFrameSize_ = 0;
  bool direct_ = true;  // no value needs widening
  size_t chunkFrames_ = 1;
  std::vector<uint8_t> staging_;
  size_t staged_ = 0;
  uint64_t framesWritten_ = 0;
  std::vector<FileRow> rows_;
  uint64_t rowsWritten_ = 0;
  // The rows of the gaps whose estimates are not final yet, from gap
  // gapsDone_ on.
  std::deque<uint64_t> gapRows_;
  size_t gapsDone_ = 0;
  Clock::time_point lastFlush_;
  // Declared before the datasets and types, so destroyed after them.
  Hid file_;
  Hid frameType_, rowType_, estimateType_;
  Hid frames_, buffers_;
};


}  // namespace

std::unique_ptr<StreamSink> makeHdf5Sink(const std::string &path, const StreamDescription &description,
                                         int compressLevel) {
  return std::make_unique<Hdf5Sink>(path, description, compressLevel);
}

}  // namespace qlsn::tool
