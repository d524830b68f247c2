/*
 * Opens an HDF5 recording, checks that its tables agree with one another, and describes it in a
 * RecordingInfo. The steps run in a fixed order: the elements table gives the sources, these give
 * the layout of a frame row, and the buffer table is then checked for continuity and limits how
 * many frames are served. A failing step leaves one line of error text, and the caller's info is
 * replaced only after every step has succeeded. On success the open file, the frames dataset and
 * the row type move into an object shared through the info, from which rows are read later on
 * demand. Exported functions with C linkage wrap this for a caller that finds them by symbol name.
 */
#include "Hdf5Recording.h"

#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "protocol/DataTypes.h"

#ifndef QLSN_VERSION
// Reported by qlsnReplayModuleVersion when the build defines no version.
#define QLSN_VERSION "unknown"
#endif

namespace qlsn::devsim {

namespace {

using protocol::dataTypeSize;

// An HDF5 identifier, closed by its close function when this goes.
class Hid {
 public:
  Hid() = default;
  // Takes ownership of the id. A negative one is held but not closed, so the result of an HDF5
  // call can be wrapped at once and tested with valid(). Predefined types must not be wrapped,
  // since they are not the program's to close.
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Hid() {
    if (id_ >= 0 && close_) close_(id_);
  }
  Hid(const Hid &) = delete;
  Hid &operator=(const Hid &) = delete;
  // The source is left invalid, so the identifier is closed once.
  Hid(Hid &&o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
  // Swaps, so the identifier held before is closed when the other object goes; for a temporary
  // that is at the end of the statement.
  Hid &operator=(Hid &&o) noexcept {
    std::swap(id_, o.id_);
    std::swap(close_, o.close_);
    return *this;
  }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }

 private:
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

// The innermost message of HDF5's error stack of this thread.
std::string hdf5Error() {
  std::string text;
  // The walk goes from the outermost call to the innermost and each message overwrites the last,
  // so the most specific one remains. HDF5 calls reset this stack, so hdf5Error has to be called
  // before any other HDF5 call follows the failed one.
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

// A recording's frames dataset, read by hyperslab into rows of the
// recorded sources' values in frame order, each in its recorded type.
class Hdf5Frames final : public RecordedFrames {
 public:
  // Takes over all three identifiers; the memory type is the packed row layout built by
  // Reader::readFrames.
  Hdf5Frames(Hid file, Hid dataset, Hid memoryType)
      : file_(std::move(file)), dataset_(std::move(dataset)), type_(std::move(memoryType)) {}

  std::unique_ptr<FrameReader> reader(std::string &err) const override;

  // Reads rows first to first + count - 1 into `to`, which must have room for count rows of
  // RecordingInfo::rowSize bytes. A range beyond the dataset makes HDF5 fail the read, and the
  // text then names it, as in "100..149" for first 100 and count 50.
  bool read(uint64_t first, uint64_t count, uint8_t *to, std::string &err) const {
    // Keeps HDF5 from printing errors itself. In a thread-safe HDF5 the setting belongs to the
    // thread's error stack, so a read on another thread than the one that opened the file needs it
    // again.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hsize_t start = first, n = count;
    Hid fileSpace(H5Dget_space(dataset_.get()), H5Sclose);
    Hid memSpace(H5Screate_simple(1, &n, nullptr), H5Sclose);
    if (!fileSpace.valid() || !memSpace.valid() ||
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &start, nullptr, &n, nullptr) < 0 ||
        H5Dread(dataset_.get(), type_.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, to) < 0) {
      err = "cannot read frames " + std::to_string(first) + ".." + std::to_string(first + count - 1) + ": " +
            hdf5Error();
      return false;
    }
    return true;
  }

 private:
  Hid file_;  // declared first: closed after the dataset and type
  Hid dataset_;
  Hid type_;
};

// Forwards to the Hdf5Frames it came from and holds no state of its own. It keeps a plain
// reference, so the frames object must outlive it.
class Hdf5FrameReader final : public FrameReader {
 public:
  explicit Hdf5FrameReader(const Hdf5Frames &frames) : frames_(frames) {}
  bool read(uint64_t first, uint64_t count, uint8_t *to, std::string &err) override {
    return frames_.read(first, count, to, err);
  }

 private:
  const Hdf5Frames &frames_;
};

// Defined here because it needs the complete Hdf5FrameReader. It opens nothing, so the error text
// stays untouched.
std::unique_ptr<FrameReader> Hdf5Frames::reader(std::string &) const {
  return std::make_unique<Hdf5FrameReader>(*this);
}

// The memory type of a recorded value of data type `delivery`, as the
// writer stores it (48-bit integers widened to 64 bits).
hid_t memoryTypeOf(int32_t delivery) {
  // The ids returned are HDF5's predefined types, which callers must not close. An unknown code
  // gives a negative id, which callers test for.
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

// Whether the file's member type holds values of the delivery type as they
// are: same class, size and sign.
bool sameKind(hid_t fileType, int32_t delivery) {
  const hid_t want = memoryTypeOf(delivery);
  if (want < 0) return false;
  // Byte order is not compared: big-endian values of the same class, size and sign pass, and
  // H5Dread converts them to the little-endian memory type. The sign is asked of integers alone,
  // as other classes have none to query.
  const H5T_class_t cls = H5Tget_class(fileType);
  if (cls != H5Tget_class(want) || H5Tget_size(fileType) != H5Tget_size(want)) return false;
  return cls != H5T_INTEGER || H5Tget_sign(fileType) == H5Tget_sign(want);
}

// Reads one file once: a successful run() moves the file and the frames out of the object. The
// info and error text are references and must outlive it.
class Reader {
 public:
  Reader(const std::string &path, RecordingInfo &info, std::string &err) : path_(path), info_(info), err_(err) {}

  // Each step returns false after setting the error text, and the first failure ends the run, so
  // the text names the first problem met. Missing text attributes, frame_rate and
  // frames_per_packet are accepted; either number present in an unusable form refuses the file.
  bool run() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Opened first just to get the system's reason from errno, such as a missing file or denied
    // permission; the descriptor is closed again at once.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
    ::close(fd);
    // Three outcomes: negative for a failed check, 0 for a file of another kind, positive for
    // HDF5.
    const htri_t is = H5Fis_hdf5(path_.c_str());
    if (is < 0) return fail("cannot be read: " + hdf5Error());
    if (is == 0) return fail("is not an HDF5 file");
    file_ = Hid(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file_.valid()) return fail("cannot be opened (" + hdf5Error() + "); is it whole?");
    if (H5Aexists(file_.get(), "qlsn_format") <= 0) return fail("is not a qlsn recording (no attribute qlsn_format)");
    int64_t format = 0;
    if (!intAttribute(file_.get(), "qlsn_format", format)) return false;
    if (format < kOldestRecordingFormat || format > kNewestRecordingFormat)
      return fail("has recording format " + std::to_string(format) + "; this replay reads formats " +
                  std::to_string(kOldestRecordingFormat) + " to " + std::to_string(kNewestRecordingFormat));
    // Cleared before the steps below, which append to its sources and gaps.
    info_ = RecordingInfo{};
    info_.path = path_;
    textAttribute(file_.get(), "locator", info_.locator);
    textAttribute(file_.get(), "protocol_version", info_.protocol);
    textAttribute(file_.get(), "device_name", info_.description);
    textAttribute(file_.get(), "serial", info_.serial);
    if (H5Aexists(file_.get(), "frame_rate") > 0) {
      double rate = 0;
      if (!doubleAttribute(file_.get(), "frame_rate", rate)) return false;
      info_.frameRate = rate;
    }
    if (H5Aexists(file_.get(), "frames_per_packet") > 0) {
      int64_t fpp = 0;
      if (!intAttribute(file_.get(), "frames_per_packet", fpp)) return false;
      if (fpp < 1 || fpp > 65535) return fail("attribute frames_per_packet is out of range");
      info_.framesPerPacket = static_cast<uint32_t>(fpp);
    }
    if (!readElements() || !readFrames() || !readBuffers()) return false;
    // From here the shared data object owns the file and keeps it open for as long as anyone holds
    // it.
    info_.data = std::make_shared<Hdf5Frames>(std::move(file_), std::move(frames_), std::move(frameType_));
    return true;
  }

 private:
  // Completes a sentence that starts with the path, and returns false so that callers can write
  // `return fail(...)`.
  bool fail(const std::string &what) {
    err_ = path_ + " " + what;
    return false;
  }

  // Opens a one-dimensional dataset of compound rows and hands back its row count and file type.
  // On failure the error text is set and the returned Hid is invalid.
  Hid openTable(const char *name, hsize_t &rows, Hid &type) {
    if (H5Lexists(file_.get(), name, H5P_DEFAULT) <= 0) {
      fail(std::string("is not a qlsn recording (no dataset ") + name + ")");
      return Hid();
    }
    Hid ds(H5Dopen2(file_.get(), name, H5P_DEFAULT), H5Dclose);
    if (!ds.valid()) {
      fail(std::string("has a dataset ") + name + " that cannot be opened (" + hdf5Error() + ")");
      return Hid();
    }
    Hid space(H5Dget_space(ds.get()), H5Sclose);
    type = Hid(H5Dget_type(ds.get()), H5Tclose);
    // The rank must be known to be 1 before the extent is read, since H5Sget_simple_extent_dims
    // writes one value per dimension and `rows` holds just one.
    if (!space.valid() || !type.valid() || H5Sget_simple_extent_ndims(space.get()) != 1 ||
        H5Tget_class(type.get()) != H5T_COMPOUND) {
      fail(std::string("has a dataset ") + name + " that is not a table");
      return Hid();
    }
    H5Sget_simple_extent_dims(space.get(), &rows, nullptr);
    return ds;
  }

  // Reads column `name` of table `ds` as `memType` (one value of `size`
  // bytes a row) into `out`; false when the column is missing (with
  // `required`, the file is then refused) or cannot be read.
  bool column(const Hid &ds, const Hid &fileType, const char *table, const char *name, hid_t memType, size_t size,
              hsize_t first, hsize_t rows, void *out, bool required, bool &present) {
    // Looked up first, so that a missing optional column counts as success with `out` untouched,
    // while a missing required one refuses the file.
    present = H5Tget_member_index(fileType.get(), name) >= 0;
    if (!present) {
      if (required) fail(std::string("is not a qlsn recording (table ") + table + " has no column " + name + ")");
      return !required;
    }
    // A compound with this one member at offset 0. HDF5 matches compound members by name, so the
    // other columns are left out and the values land in `out` as a plain array.
    Hid type(H5Tcreate(H5T_COMPOUND, size), H5Tclose);
    Hid fileSpace(H5Dget_space(ds.get()), H5Sclose);
    Hid memSpace(H5Screate_simple(1, &rows, nullptr), H5Sclose);
    if (!type.valid() || H5Tinsert(type.get(), name, 0, memType) < 0 || !fileSpace.valid() || !memSpace.valid() ||
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &first, nullptr, &rows, nullptr) < 0 ||
        H5Dread(ds.get(), type.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, out) < 0)
      return fail(std::string("has a column ") + table + "." + name + " that cannot be read (" + hdf5Error() + ")");
    return true;
  }

  // `memType` must describe exactly a T, because sizeof(T) is the distance between rows in memory.
  // The vector is resized and zeroed first, so an absent optional column would read as zeros.
  template <typename T>
  bool numbers(const Hid &ds, const Hid &fileType, const char *table, const char *name, hid_t memType,
               hsize_t first, hsize_t rows, std::vector<T> &out, bool required = true) {
    out.assign(rows, T{});
    bool present = false;
    return column(ds, fileType, table, name, memType, sizeof(T), first, rows, out.data(), required, present);
  }

  // Reads a column of strings; when it is missing, every row gets an empty string and the call
  // succeeds.
  bool texts(const Hid &ds, const Hid &fileType, const char *table, const char *name, hsize_t rows,
             std::vector<std::string> &out) {
    out.assign(rows, std::string());
    if (H5Tget_member_index(fileType.get(), name) < 0) return true;
    Hid str(H5Tcopy(H5T_C_S1), H5Tclose);
    if (!str.valid() || H5Tset_size(str.get(), H5T_VARIABLE) < 0 || H5Tset_cset(str.get(), H5T_CSET_UTF8) < 0)
      return fail("cannot read strings (" + hdf5Error() + ")");
    // For variable-length strings HDF5 fills in one pointer per row, to memory it allocated
    // itself.
    std::vector<char *> raw(rows, nullptr);
    bool present = false;
    if (!column(ds, fileType, table, name, str.get(), sizeof(char *), 0, rows, raw.data(), false, present))
      return false;
    for (hsize_t i = 0; i < rows; ++i) {
      // Copies at most 1024 bytes; a null pointer leaves the string empty. The memory goes back
      // through H5free_memory because HDF5's allocator may not be the program's.
      if (raw[i]) out[i] = std::string(raw[i], strnlen(raw[i], 1024));
      H5free_memory(raw[i]);
    }
    return true;
  }

  // Fills info_.sources in row order. That order matters: row i here describes column i of the
  // frames table, which readFrames relies on.
  bool readElements() {
    hsize_t rows = 0;
    Hid type;
    elements_ = openTable("elements", rows, type);
    if (!elements_.valid()) return false;
    if (rows == 0) return fail("records no data sources (its table elements is empty)");
    // At most 65025 rows, checked before the vectors for the columns are allocated.
    if (rows > 255 * 255) return fail("has more data sources than a device has");
    std::vector<uint32_t> channel, source;
    std::vector<int32_t> id1, id2, id3, dataType, delivery, dec, bin, encoding;
    const char *t = "elements";
    if (!numbers(elements_, type, t, "channel", H5T_NATIVE_UINT32, 0, rows, channel) ||
        !numbers(elements_, type, t, "source", H5T_NATIVE_UINT32, 0, rows, source) ||
        !numbers(elements_, type, t, "identity1", H5T_NATIVE_INT32, 0, rows, id1) ||
        !numbers(elements_, type, t, "identity2", H5T_NATIVE_INT32, 0, rows, id2) ||
        !numbers(elements_, type, t, "identity3", H5T_NATIVE_INT32, 0, rows, id3) ||
        !numbers(elements_, type, t, "data_type", H5T_NATIVE_INT32, 0, rows, dataType) ||
        !numbers(elements_, type, t, "delivery_type", H5T_NATIVE_INT32, 0, rows, delivery) ||
        !numbers(elements_, type, t, "decimal_exponent", H5T_NATIVE_INT32, 0, rows, dec) ||
        !numbers(elements_, type, t, "binary_exponent", H5T_NATIVE_INT32, 0, rows, bin) ||
        !numbers(elements_, type, t, "encoding", H5T_NATIVE_INT32, 0, rows, encoding) ||
        !texts(elements_, type, t, "channel_name", rows, channelNames_) ||
        !texts(elements_, type, t, "source_name", rows, sourceNames_))
      return false;
    for (hsize_t i = 0; i < rows; ++i) {
      RecordedSource s;
      s.channel = channel[i];
      s.source = source[i];
      s.channelName = channelNames_[i];
      s.sourceName = sourceNames_[i];
      s.identity = {id1[i], id2[i], id3[i]};
      s.type = dataType[i];
      s.delivery = delivery[i];
      s.decimalExponent = dec[i];
      s.binaryExponent = bin[i];
      s.encoding = encoding[i];
      info_.sources.push_back(std::move(s));
    }
    return true;
  }

  // Lays out one frame row in memory and checks each column of the frames table against the source
  // in the same position. No frame values are read yet.
  bool readFrames() {
    hsize_t rows = 0;
    Hid fileType;
    Hid frames = openTable("frames", rows, fileType);
    if (!frames.valid()) return false;
    const int members = H5Tget_nmembers(fileType.get());
    if (members != static_cast<int>(info_.sources.size()))
      return fail("has " + std::to_string(members) + " columns in frames for " + std::to_string(info_.sources.size()) +
                  " data sources in elements");
    // The rows as the replay reads them: the values in frame order, packed,
    // each in its recorded type; HDF5 converts nothing when the file holds
    // them the same way, as qlsn writes them.
    uint32_t offset = 0;
    // Offsets are packed without padding. A 48-bit source takes 8 bytes, as it is stored widened,
    // so the source after a leading one starts at 8 and not at 6.
    for (auto &s : info_.sources) {
      s.offset = offset;
      s.size = s.delivery == QL_SN_DTYPE_INT48 || s.delivery == QL_SN_DTYPE_UINT48 ? 8 : dataTypeSize(s.delivery);
      if (s.size == 0 || memoryTypeOf(s.delivery) < 0)
        return fail("records source " + std::to_string(s.channel) + ":" + std::to_string(s.source) +
                    " with data type code " + std::to_string(s.delivery) + ", which names no number type");
      offset += s.size;
    }
    info_.rowSize = offset;
    Hid memType(H5Tcreate(H5T_COMPOUND, std::max<uint32_t>(1, offset)), H5Tclose);
    if (!memType.valid()) return fail("cannot be read (" + hdf5Error() + ")");
    for (int i = 0; i < members; ++i) {
      const auto &s = info_.sources[static_cast<size_t>(i)];
      // Columns are named channel:source, so channel 1 and source 3 must appear as "1:3" at this
      // position.
      const std::string want = std::to_string(s.channel) + ":" + std::to_string(s.source);
      char *name = H5Tget_member_name(fileType.get(), static_cast<unsigned>(i));
      const std::string got = name ? name : "";
      H5free_memory(name);
      Hid member(H5Tget_member_type(fileType.get(), static_cast<unsigned>(i)), H5Tclose);
      if (got != want)
        return fail("has column '" + got + "' in frames where elements names source " + want);
      if (!member.valid() || !sameKind(member.get(), s.delivery))
        return fail("holds the values of source " + want + " in another type than its delivery type");
      // Inserted under the file's own column name, by which HDF5 pairs file and memory members;
      // the offset is the packed one from above.
      if (H5Tinsert(memType.get(), want.c_str(), s.offset, memoryTypeOf(s.delivery)) < 0)
        return fail("cannot be read (" + hdf5Error() + ")");
    }
    // The number of rows in the dataset; readBuffers may lower it.
    info_.frames = rows;
    frames_ = std::move(frames);
    frameType_ = std::move(memType);
    return true;
  }

  // Checks that the buffer rows cover the frames in sequence, and collects the gaps and the
  // largest buffer. The frame count ends as the smaller of the two tables: 1000 frames with rows
  // accounting for 900 serve 900, and with rows for 1100 serve 1000.
  bool readBuffers() {
    hsize_t rows = 0;
    Hid type;
    Hid buffers = openTable("buffers", rows, type);
    if (!buffers.valid()) return false;
    // In blocks, so that the table of a long recording is not held whole.
    constexpr hsize_t kBlock = 65536;
    // Bounds the memory that a file's gap list can take.
    constexpr size_t kMostGaps = 1000000;
    const char *t = "buffers";
    std::vector<uint64_t> first;
    std::vector<uint32_t> frames;
    std::vector<uint8_t> gap;
    std::vector<int64_t> estimate;
    // An optional column; without it every gap gets the estimate -1.
    const bool estimated = H5Tget_member_index(type.get(), "gap_frames_estimate") >= 0;
    // The sum of the frames of the rows so far, and so the first frame the next row must name:
    // rows of 256 frames start at 0, 256, 512. It carries over from block to block.
    uint64_t next = 0;
    for (hsize_t at = 0; at < rows; at += kBlock) {
      // The last block may be short: 70000 rows are read as 65536 and 4464.
      const hsize_t n = std::min(kBlock, rows - at);
      if (!numbers(buffers, type, t, "first_frame", H5T_NATIVE_UINT64, at, n, first) ||
          !numbers(buffers, type, t, "frames", H5T_NATIVE_UINT32, at, n, frames) ||
          !numbers(buffers, type, t, "gap_before", H5T_NATIVE_UINT8, at, n, gap) ||
          (estimated && !numbers(buffers, type, t, "gap_frames_estimate", H5T_NATIVE_INT64, at, n, estimate)))
        return false;
      for (hsize_t i = 0; i < n; ++i) {
        // The rows follow each other without holes or overlaps; a recording
        // ended abruptly may hold more rows than frames, never fewer.
        if (first[i] != next)
          return fail("has a buffer table that does not follow its frames (row " + std::to_string(at + i) + ")");
        next += frames[i];
        info_.largestBuffer = std::max(info_.largestBuffer, frames[i]);
        // A gap before a row that starts beyond the stored frames is dropped; one that starts
        // exactly at their end is kept.
        if (gap[i] == 0 || first[i] > info_.frames) continue;
        if (info_.gaps.size() >= kMostGaps) return fail("has more gaps than a replay follows");
        // Negative estimates all become -1, while 0 and above stay as recorded.
        info_.gaps.push_back(RecordedGap{first[i], estimated ? std::max<int64_t>(-1, estimate[i]) : -1});
      }
    }
    // A recording stopped abruptly may hold frames its last rows did not
    // reach the file for: only frames the table accounts for are served.
    info_.frames = std::min<uint64_t>(info_.frames, next);
    return true;
  }

  // Attributes of the root, read as the type asked for.
  bool intAttribute(hid_t on, const char *name, int64_t &out) {
    Hid a(H5Aopen(on, name, H5P_DEFAULT), H5Aclose);
    Hid t(a.valid() ? H5Aget_type(a.get()) : H5I_INVALID_HID, H5Tclose);
    // Integers of other widths and signs are converted to 64 bits by HDF5; a floating-point
    // attribute is refused.
    if (!a.valid() || !t.valid() || H5Tget_class(t.get()) != H5T_INTEGER ||
        H5Aread(a.get(), H5T_NATIVE_INT64, &out) < 0)
      return fail(std::string("has an attribute ") + name + " that is not a number");
    return true;
  }
  // Takes integers as well as floating-point values, so a frame rate stored as the integer 1000
  // reads as 1000.0.
  bool doubleAttribute(hid_t on, const char *name, double &out) {
    Hid a(H5Aopen(on, name, H5P_DEFAULT), H5Aclose);
    Hid t(a.valid() ? H5Aget_type(a.get()) : H5I_INVALID_HID, H5Tclose);
    if (!a.valid() || !t.valid() || (H5Tget_class(t.get()) != H5T_FLOAT && H5Tget_class(t.get()) != H5T_INTEGER) ||
        H5Aread(a.get(), H5T_NATIVE_DOUBLE, &out) < 0)
      return fail(std::string("has an attribute ") + name + " that is not a number");
    return true;
  }
  // A text attribute where it exists and is text; otherwise `out` stays.
  void textAttribute(hid_t on, const char *name, std::string &out) {
    if (H5Aexists(on, name) <= 0) return;
    Hid a(H5Aopen(on, name, H5P_DEFAULT), H5Aclose);
    Hid t(a.valid() ? H5Aget_type(a.get()) : H5I_INVALID_HID, H5Tclose);
    if (!a.valid() || !t.valid() || H5Tget_class(t.get()) != H5T_STRING) return;
    if (H5Tis_variable_str(t.get()) > 0) {
      Hid str(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(str.get(), H5T_VARIABLE);
      // Taken from the file, because HDF5 does not convert between ASCII and UTF-8 strings and the
      // read would fail on a mismatch.
      H5Tset_cset(str.get(), H5Tget_cset(t.get()));
      char *text = nullptr;
      if (H5Aread(a.get(), str.get(), &text) >= 0 && text) out = std::string(text, strnlen(text, 4096));
      H5free_memory(text);
    } else {
      const size_t size = H5Tget_size(t.get());
      if (size == 0 || size > 4096) return;
      // One byte more than the stored size and zeroed, so a string that fills its whole field
      // still ends in a zero.
      std::vector<char> text(size + 1, 0);
      if (H5Aread(a.get(), t.get(), text.data()) >= 0) out = std::string(text.data(), strnlen(text.data(), size));
    }
  }

  std::string path_;
  RecordingInfo &info_;
  std::string &err_;
  // Declared before the datasets and types so that it is closed after them when a run fails
  // halfway.
  Hid file_;
  Hid elements_;
  Hid frames_, frameType_;
  std::vector<std::string> channelNames_, sourceNames_;
};

}  // namespace

// Works on a local RecordingInfo, so after a failure the caller's `info` is as it was and `err`
// tells why.
bool readHdf5Recording(const std::string &path, RecordingInfo &info, std::string &err) {
  RecordingInfo read;
  Reader r(path, read, err);
  if (!r.run()) return false;
  info = std::move(read);
  return true;
}

}  // namespace qlsn::devsim

extern "C" {

// Returns a string literal, which the caller must not free.
__attribute__((visibility("default"))) const char *qlsnReplayModuleVersion(void) { return QLSN_VERSION; }

// The linkage is C but the arguments are C++ objects, so caller and module must be built with the
// same RecordingInfo and std::string. All three pointers are used unchecked. If the module is
// loaded at run time, it must stay loaded while info->data lives, as that object's virtual
// functions are here.
__attribute__((visibility("default"))) bool qlsnReadRecording(const char *path, qlsn::devsim::RecordingInfo *info,
                                                              std::string *err) {
  // Turns standard exceptions, such as a failed allocation for a large table, into error text
  // instead of letting them cross the C boundary.
  try {
    return qlsn::devsim::readHdf5Recording(path, *info, *err);
  } catch (const std::exception &e) {
    *err = std::string(path) + " cannot be read: " + e.what();
    return false;
  }
}
}
