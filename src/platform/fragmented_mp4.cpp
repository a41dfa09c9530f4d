/*
 * Recomputes a recording's length from its fragments and patches it into the moov box.
 * restate_duration lists the top-level boxes, loads moov, finds its duration fields and adds up
 * what fragment_duration counts for each moof. Sums are kept in units of the media timescale and
 * converted for the fields that use the movie's. The patching happens in memory and is written
 * back only after every listed fragment has parsed, so an unreadable one leaves the file as it
 * was.
 */
#include "platform/fragmented_mp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

namespace orvane::platform::audio {

namespace {

// Bounds the memory taken for a moov or moof, whose size comes from the file; a larger one makes
// restate_duration answer none.
constexpr std::uint64_t kMaxHeaderBox = 1 << 20;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
// Keeps only the low 32 bits, so the caller caps the value first.
void put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Offsets count from the start of whatever was walked: the file for top-level boxes, the loaded
// buffer for nested ones.
struct Box {
  std::string type;
  std::uint64_t offset = 0;  // of the box
  std::uint64_t header = 0;  // size of its header
  std::uint64_t size = 0;
};

// The boxes directly inside [from, to) of `data`; stops at one cut short.
std::vector<Box> boxes_in(const std::vector<std::uint8_t>& data, std::uint64_t from,
                          std::uint64_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    Box b;
    b.offset = from;
    b.size = be32(&data[from]);
    b.type.assign(reinterpret_cast<const char*>(&data[from + 4]), 4);
    b.header = 8;
    // A size of 1 means that a 64-bit size follows the type; 0 means that the box runs to the end
    // of its container.
    if (b.size == 1) {
      if (from + 16 > to) break;
      b.size = be64(&data[from + 8]);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = to - from;
    }
    // A size below the header's would stall or misalign the walk. Comparing with what is left,
    // instead of adding to `from`, keeps a huge 64-bit size from wrapping around.
    if (b.size < b.header || b.size > to - from) break;
    out.push_back(b);
    from += b.size;
  }
  return out;
}

// The first match, as a pointer into `list`: it is good only while that vector lives unchanged.
const Box* find(const std::vector<Box>& list, std::string_view type) {
  for (const Box& b : list) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// Reads exactly `length` bytes or fails; reaching the end of the file early is a failure. The
// buffer is sized up front, so callers bound `length` first.
bool read_at(int fd, std::uint64_t offset, std::uint64_t length, std::vector<std::uint8_t>& out) {
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A duration field inside the moov box: where, and whether 64-bit.
struct Field {
  std::uint64_t at = 0;
  bool wide = false;
};

// The track's defaults for samples that a fragment does not describe.
struct Defaults {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
};

// The sum of the durations of the samples of one moof (at `moof_at` in the
// file) whose bytes lie wholly before `file_end`; none when it is not ours.
std::optional<std::uint64_t> fragment_duration(const std::vector<std::uint8_t>& moof,
                                               std::uint64_t moof_at, std::uint64_t file_end,
                                               Defaults track) {
  std::uint64_t total = 0;
  for (const Box& traf : boxes_in(moof, 8, moof.size())) {
    if (traf.type != "traf") continue;
    const auto inner = boxes_in(moof, traf.offset + traf.header, traf.offset + traf.size);
    Defaults defaults = track;
    // Without a base of its own, a fragment's data offsets count from its moof.
    std::uint64_t base = moof_at;
    if (const Box* tfhd = find(inner, "tfhd")) {
      if (tfhd->size < 16) return std::nullopt;
      const std::uint32_t flags = be32(&moof[tfhd->offset + 8]) & 0xffffff;
      const std::uint64_t end = tfhd->offset + tfhd->size;
      // Optional fields follow in the order of their flag bits, and one that is not needed must
      // still be stepped over. With flags 0x1a, the four bytes at 16 are skipped, the duration is
      // read at 20 and the size at 24.
      std::uint64_t at = tfhd->offset + 16;
      if (flags & 0x01) {
        if (at + 8 > end) return std::nullopt;
        base = be64(&moof[at]);
        at += 8;
      }
      if (flags & 0x02) at += 4;
      if (flags & 0x08) {
        if (at + 4 > end) return std::nullopt;
        defaults.duration = be32(&moof[at]);
        at += 4;
      }
      if (flags & 0x10) {
        if (at + 4 > end) return std::nullopt;
        defaults.size = be32(&moof[at]);
      }
    }
    // Kept across the runs of this traf: a run without an offset of its own continues where the
    // previous one ended.
    std::uint64_t data_at = base;
    for (const Box& trun : inner) {
      if (trun.type != "trun") continue;
      if (trun.size < 16) return std::nullopt;
      const std::uint32_t flags = be32(&moof[trun.offset + 8]) & 0xffffff;
      const std::uint64_t count = be32(&moof[trun.offset + 12]);
      std::uint64_t at = trun.offset + 16;
      if (flags & 0x01) {
        if (at + 4 > trun.offset + trun.size) return std::nullopt;
        // The offset is signed. A negative one is sign-extended, and the unsigned sum then wraps
        // to a place before `base`.
        data_at = base + static_cast<std::int32_t>(be32(&moof[at]));
        at += 4;
      }
      if (flags & 0x04) at += 4;
      const bool durations = flags & 0x100, sizes = flags & 0x200;
      // Each of the four flag bits adds one 4-byte value to every sample's entry, duration first,
      // then size. Flags 0x301 give 8 bytes per sample, so ten samples after a data offset end at
      // byte 100 of the box.
      const std::uint64_t per_sample =
          4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
      // This one check covers the sample reads in the loop. A 32-bit count times at most 16 cannot
      // overflow 64 bits.
      if (at + count * per_sample > trun.offset + trun.size) return std::nullopt;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* sample = &moof[at + i * per_sample];
        const std::uint64_t duration = durations ? be32(sample) : defaults.duration;
        const std::uint64_t size = sizes ? be32(sample + (durations ? 4 : 0)) : defaults.size;
        // Moved on before the comparison, so it is the sample's end: one that ends exactly at
        // file_end still counts.
        data_at += size;
        // The first sample that did not reach the disk ends what plays.
        if (data_at > file_end) return total;
        total += duration;
      }
    }
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> restate_duration(const std::string& path) {
  // One descriptor serves both reading and patching. A link as the last path component is refused,
  // and O_NONBLOCK keeps the open from waiting on a special file, which the S_ISREG check then
  // turns away.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::uint64_t> result;
  std::vector<std::uint8_t> head, buffer;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // The top-level boxes, read one header at a time, up to the one a kill or
  // a full disk cut short.
  std::vector<Box> top;
  for (std::uint64_t at = 0; at + 8 <= length;) {
    // The last box may be only 8 bytes long, so asking for 16 regardless would fail there.
    if (!read_at(fd, at, std::min<std::uint64_t>(16, length - at), head)) break;
    Box b;
    b.offset = at;
    b.size = be32(head.data());
    b.type.assign(reinterpret_cast<const char*>(head.data() + 4), 4);
    b.header = 8;
    // With fewer than 16 bytes left, a size of 1 stays as it is and the check below ends the walk.
    if (b.size == 1 && head.size() >= 16) {
      b.size = be64(head.data() + 8);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = length - at;
    }
    // A cut mdat is left out of the list, yet its moof, which comes earlier, is still counted up
    // to the file's end.
    if (b.size < b.header || b.size > length - at) break;
    top.push_back(b);
    at += b.size;
  }
  const Box* moov = find(top, "moov");
  std::vector<std::uint8_t> moov_bytes;
  if (moov && moov->size <= kMaxHeaderBox && read_at(fd, moov->offset, moov->size, moov_bytes)) {
    // Our recorder writes one audio track.
    const auto in_moov = boxes_in(moov_bytes, moov->header, moov_bytes.size());
    const Box* mvhd = find(in_moov, "mvhd");
    const Box* trak = find(in_moov, "trak");
    const Box* mvex = find(in_moov, "mvex");
    // These stay empty when the parent is missing, so the lookups below give null instead of
    // needing checks of their own.
    std::vector<Box> in_trak, in_mdia, in_mvex;
    if (trak)
      in_trak = boxes_in(moov_bytes, trak->offset + trak->header, trak->offset + trak->size);
    const Box* tkhd = find(in_trak, "tkhd");
    const Box* mdia = find(in_trak, "mdia");
    if (mdia)
      in_mdia = boxes_in(moov_bytes, mdia->offset + mdia->header, mdia->offset + mdia->size);
    const Box* mdhd = find(in_mdia, "mdhd");
    if (mvex)
      in_mvex = boxes_in(moov_bytes, mvex->offset + mvex->header, mvex->offset + mvex->size);
    const Box* mehd = find(in_mvex, "mehd");
    const Box* trex = find(in_mvex, "trex");
    // Version 0 and 1 layouts: timescale and duration after the times.
    auto timed = [&](const Box* b, std::uint32_t& timescale, Field& field) {
      if (!b || b->size < 32) return false;
      field.wide = moov_bytes[b->offset + 8] == 1;
      // Past the 8-byte header and 4 bytes of version and flags come two times, of 4 bytes each
      // (20) or 8 bytes each (28).
      const std::uint64_t scale_at = b->offset + (field.wide ? 28 : 20);
      field.at = scale_at + 4;
      if (field.at + (field.wide ? 8 : 4) > b->offset + b->size) return false;
      timescale = be32(&moov_bytes[scale_at]);
      // Zero is refused because the media timescale is a divisor below.
      return timescale > 0;
    };
    std::uint32_t movie_scale = 0, media_scale = 0;
    Field movie, media, track, extends;
    bool ok = timed(mvhd, movie_scale, movie) && timed(mdhd, media_scale, media) && tkhd &&
              tkhd->size >= 44;
    if (ok) {
      track.wide = moov_bytes[tkhd->offset + 8] == 1;
      // Here the track's id and a reserved word stand between the times and the duration, 8 bytes
      // in all, and there is no timescale.
      track.at = tkhd->offset + (track.wide ? 36 : 28);
      ok = track.at + (track.wide ? 8 : 4) <= tkhd->offset + tkhd->size;
    }
    if (ok && mehd) {
      extends.wide = moov_bytes[mehd->offset + 8] == 1;
      extends.at = mehd->offset + 12;
      ok = extends.at + (extends.wide ? 8 : 4) <= mehd->offset + mehd->size;
    }
    // Zero without a usable trex; a fragment's tfhd can override either value.
    Defaults defaults;
    if (trex && trex->size >= 32) {
      defaults.duration = be32(&moov_bytes[trex->offset + 20]);
      defaults.size = be32(&moov_bytes[trex->offset + 24]);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; ok && i < top.size(); ++i) {
      if (top[i].type != "moof") continue;
      if (top[i].size > kMaxHeaderBox || !read_at(fd, top[i].offset, top[i].size, buffer)) {
        ok = false;
        break;
      }
      auto d = fragment_duration(buffer, top[i].offset, length, defaults);
      if (!d)
        ok = false;
      else
        total += *d;
    }
    if (ok) {
      // Rounded to the nearest unit: 2048 at a media scale of 48000 and a movie scale of 1000 is
      // 42.67 and becomes 43. The milliseconds returned at the end are cut off instead, giving 42.
      const std::uint64_t movie_total = (total * movie_scale + media_scale / 2) / media_scale;
      auto patch = [&](const Field& f, std::uint64_t value) {
        if (f.wide)
          put64(&moov_bytes[f.at], value);
        else
          put32(&moov_bytes[f.at], std::min<std::uint64_t>(value, 0xffffffffu));
      };
      patch(movie, movie_total);
      // The track header counts in the movie's timescale, only the media header in its own.
      patch(track, movie_total);
      patch(media, total);
      if (mehd) patch(extends, movie_total);
      // Only the moov box is written back, at its place.
      std::uint64_t done = 0;
      while (ok && done < moov_bytes.size()) {
        const ssize_t n = ::pwrite(fd, moov_bytes.data() + done, moov_bytes.size() - done,
                                   static_cast<off_t>(moov->offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          ok = false;
        else
          done += static_cast<std::uint64_t>(n);
      }
      // The length is reported only once fsync has succeeded.
      if (ok && ::fsync(fd) == 0) result = total * 1000 / media_scale;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace orvane::platform::audio
