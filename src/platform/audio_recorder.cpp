#include "platform/audio_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace orvane::platform::audio {

namespace {

constexpr std::chrono::milliseconds kStandardPermissionWait{120'000};
constexpr std::chrono::seconds kStopWait{5};
// A sound server may take a second or two before it delivers the first
// audio; a source that delivers nothing for this long counts as failed.
constexpr std::chrono::seconds kFirstAudioWait{10};
// A cap on the decode check only so that a broken file cannot hang the loop.
constexpr GstClockTime kDecodeCheckCap = 120 * GST_SECOND;

constexpr char kEncoderChain[] =
    "audioconvert ! audioresample ! audio/x-raw,rate=16000,channels=1 ! "
    "avenc_aac bitrate=32000 ! aacparse ! mp4mux fragment-duration=1000 ! fdsink name=sink sync=false";

std::mutex g_hooks_mutex;
TestHooks g_hooks;

TestHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

bool gst_ready() {
  static const bool ready = [] {
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return ok;
  }();
  return ready;
}

// What the bus reports from the streaming threads.
struct BusState {
  std::mutex mutex;
  std::condition_variable changed;
  bool failed = false;
  bool eos = false;
  bool stopping = false;
  bool flowing = false;  // the first bytes reached the file
};

struct Running {
  GstElement* pipeline = nullptr;
  int fd = -1;
  std::string path;
  std::uint64_t elapsed_ms = 0;  // the last position read
  bool playing = false;
  std::shared_ptr<BusState> bus;
};

std::mutex g_mutex;
Running* g_running = nullptr;  // guarded by g_mutex
std::vector<std::function<void(std::int32_t)>> g_unanswered;  // guarded by g_mutex

GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer data) {
  auto* bus = static_cast<std::shared_ptr<BusState>*>(data);
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS) {
    {
      std::lock_guard lock((*bus)->mutex);
      if (type == GST_MESSAGE_ERROR) (*bus)->failed = true;
      if (type == GST_MESSAGE_EOS) {
        (*bus)->eos = true;
        // An end nobody asked for: the recorder stopped on its own.
        if (!(*bus)->stopping) (*bus)->failed = true;
      }
    }
    (*bus)->changed.notify_all();
  }
  return GST_BUS_DROP;
}

void free_bus_state(gpointer data) { delete static_cast<std::shared_ptr<BusState>*>(data); }

GstPadProbeReturn on_first_bytes(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* bus = static_cast<std::shared_ptr<BusState>*>(data);
  {
    std::lock_guard lock((*bus)->mutex);
    (*bus)->flowing = true;
  }
  (*bus)->changed.notify_all();
  return GST_PAD_PROBE_REMOVE;
}

bool bus_failed(const Running& r) {
  std::lock_guard lock(r.bus->mutex);
  return r.bus->failed;
}

// An input that is not an output's monitor; the default one when it is such.
GstDevice* pick_input_device() {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  GList* devices = gst_device_monitor_get_devices(monitor);
  GstDevice* chosen = nullptr;
  for (GList* item = devices; item; item = item->next) {
    auto* device = GST_DEVICE(item->data);
    GstStructure* props = gst_device_get_properties(device);
    bool monitor_source = false;
    gboolean is_default = FALSE;
    if (props) {
      const gchar* device_class = gst_structure_get_string(props, "device.class");
      monitor_source = device_class && std::string_view(device_class) == "monitor";
      gst_structure_get_boolean(props, "is-default", &is_default);
      gst_structure_free(props);
    }
    if (monitor_source) continue;
    if (!chosen || is_default) {
      if (chosen) gst_object_unref(chosen);
      chosen = GST_DEVICE(gst_object_ref(device));
      if (is_default) break;
    }
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  return chosen;
}

}  // namespace

std::uint64_t decoded_ms(const std::string& path) {
  if (!gst_ready()) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return 0;
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "fdsrc name=src ! qtdemux ! aacparse ! avdec_aac ! fakesink name=sink sync=false", &error);
  if (error) g_error_free(error);
  if (!pipeline) {
    ::close(fd);
    return 0;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  g_object_set(src, "fd", fd, nullptr);
  gst_object_unref(src);
  // The sum of the decoded buffers' durations, in nanoseconds.
  std::atomic<std::uint64_t> decoded{0};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (buffer && gst_buffer_get_size(buffer) > 0 && GST_BUFFER_DURATION_IS_VALID(buffer)) {
          static_cast<std::atomic<std::uint64_t>*>(data)->fetch_add(GST_BUFFER_DURATION(buffer));
        }
        return GST_PAD_PROBE_OK;
      },
      &decoded, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  std::uint64_t result = 0;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(
        bus, kDecodeCheckCap, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) result = decoded.load() / GST_MSECOND;
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  ::close(fd);
  return result;
}

namespace {

// --- the boxes of a fragmented MPEG-4 file ---------------------------------

constexpr std::uint64_t kMaxHeaderBox = 1 << 20;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }
void put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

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
    if (b.size == 1) {
      if (from + 16 > to) break;
      b.size = be64(&data[from + 8]);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = to - from;
    }
    if (b.size < b.header || b.size > to - from) break;
    out.push_back(b);
    from += b.size;
  }
  return out;
}

const Box* find(const std::vector<Box>& list, std::string_view type) {
  for (const Box& b : list) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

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

// The sum of the sample durations of one moof, or none when it is not ours.
std::optional<std::uint64_t> fragment_duration(const std::vector<std::uint8_t>& moof,
                                               std::uint32_t trex_default) {
  std::uint64_t total = 0;
  for (const Box& traf : boxes_in(moof, 8, moof.size())) {
    if (traf.type != "traf") continue;
    const auto inner = boxes_in(moof, traf.offset + traf.header, traf.offset + traf.size);
    std::uint32_t default_duration = trex_default;
    if (const Box* tfhd = find(inner, "tfhd")) {
      if (tfhd->size < 16) return std::nullopt;
      const std::uint32_t flags = be32(&moof[tfhd->offset + 8]) & 0xffffff;
      std::uint64_t at = tfhd->offset + 16;
      if (flags & 0x01) at += 8;
      if (flags & 0x02) at += 4;
      if (flags & 0x08) {
        if (at + 4 > tfhd->offset + tfhd->size) return std::nullopt;
        default_duration = be32(&moof[at]);
      }
    }
    for (const Box& trun : inner) {
      if (trun.type != "trun") continue;
      if (trun.size < 16) return std::nullopt;
      const std::uint32_t flags = be32(&moof[trun.offset + 8]) & 0xffffff;
      const std::uint64_t count = be32(&moof[trun.offset + 12]);
      std::uint64_t at = trun.offset + 16;
      if (flags & 0x01) at += 4;
      if (flags & 0x04) at += 4;
      const std::uint64_t per_sample =
          4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
      if (at + count * per_sample > trun.offset + trun.size) return std::nullopt;
      if (!(flags & 0x100)) {
        total += count * default_duration;
        continue;
      }
      for (std::uint64_t i = 0; i < count; ++i) total += be32(&moof[at + i * per_sample]);
    }
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> restate_duration(const std::string& path) {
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
  // The top-level boxes, read one header at a time.
  std::vector<Box> top;
  for (std::uint64_t at = 0; at + 8 <= length;) {
    if (!read_at(fd, at, std::min<std::uint64_t>(16, length - at), head)) break;
    Box b;
    b.offset = at;
    b.size = be32(head.data());
    b.type.assign(reinterpret_cast<const char*>(head.data() + 4), 4);
    b.header = 8;
    if (b.size == 1 && head.size() >= 16) {
      b.size = be64(head.data() + 8);
      b.header = 16;
    } else if (b.size == 0) {
      b.size = length - at;
    }
    if (b.size < b.header || b.size > length - at) break;  // the fragment a kill cut short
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
      const std::uint64_t scale_at = b->offset + (field.wide ? 28 : 20);
      field.at = scale_at + 4;
      if (field.at + (field.wide ? 8 : 4) > b->offset + b->size) return false;
      timescale = be32(&moov_bytes[scale_at]);
      return timescale > 0;
    };
    std::uint32_t movie_scale = 0, media_scale = 0;
    Field movie, media, track, extends;
    bool ok = timed(mvhd, movie_scale, movie) && timed(mdhd, media_scale, media) && tkhd &&
              tkhd->size >= 44;
    if (ok) {
      track.wide = moov_bytes[tkhd->offset + 8] == 1;
      track.at = tkhd->offset + (track.wide ? 36 : 28);
      ok = track.at + (track.wide ? 8 : 4) <= tkhd->offset + tkhd->size;
    }
    if (ok && mehd) {
      extends.wide = moov_bytes[mehd->offset + 8] == 1;
      extends.at = mehd->offset + 12;
      ok = extends.at + (extends.wide ? 8 : 4) <= mehd->offset + mehd->size;
    }
    const std::uint32_t trex_default =
        trex && trex->size >= 32 ? be32(&moov_bytes[trex->offset + 20]) : 0;
    // Each moof counts once the mdat after it is complete.
    std::uint64_t total = 0;
    for (std::size_t i = 0; ok && i + 1 < top.size(); ++i) {
      if (top[i].type != "moof" || top[i + 1].type != "mdat") continue;
      if (top[i].size > kMaxHeaderBox || !read_at(fd, top[i].offset, top[i].size, buffer)) {
        ok = false;
        break;
      }
      auto d = fragment_duration(buffer, trex_default);
      if (!d)
        ok = false;
      else
        total += *d;
    }
    if (ok) {
      const std::uint64_t movie_total = (total * movie_scale + media_scale / 2) / media_scale;
      auto patch = [&](const Field& f, std::uint64_t value) {
        if (f.wide)
          put64(&moov_bytes[f.at], value);
        else
          put32(&moov_bytes[f.at], std::min<std::uint64_t>(value, 0xffffffffu));
      };
      patch(movie, movie_total);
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
      if (ok && ::fsync(fd) == 0) result = total * 1000 / media_scale;
    }
  }
  ::close(fd);
  return result;
}

namespace {

void dispose(Running* r) {
  gst_element_set_state(r->pipeline, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(r->pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(r->pipeline);
  if (r->fd >= 0) ::close(r->fd);
  delete r;
}

}  // namespace

TestHooks test_hooks_from_environment() {
  TestHooks h;
  if (const char* v = std::getenv("ORVANE_TEST_AUDIO_SOURCE")) h.source = v;
  if (const char* v = std::getenv("ORVANE_TEST_MICROPHONE")) h.microphone = v;
  if (const char* v = std::getenv("ORVANE_TEST_PERMISSION_WAIT_MS")) {
    h.permission_wait_ms = std::strtoull(v, nullptr, 10);
  }
  return h;
}

void enable_test_hooks(TestHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

std::chrono::milliseconds permission_wait() {
  const TestHooks h = hooks();
  if (h.permission_wait_ms > 0) return std::chrono::milliseconds(h.permission_wait_ms);
  return kStandardPermissionWait;
}

void request_permission(std::function<void(std::int32_t)> answer) {
  const TestHooks h = hooks();
  if (h.microphone == "unanswered") {
    std::lock_guard lock(g_mutex);
    g_unanswered.push_back(std::move(answer));
    return;
  }
  if (h.microphone == "denied") return answer(0);
  if (h.microphone == "undeclared") return answer(2);
  answer(1);
}

std::int32_t start(const char* path) {
  std::lock_guard lock(g_mutex);
  if (g_running) return 4;
  const TestHooks h = hooks();
  if (h.microphone == "denied") return 1;
  if (!gst_ready()) return 3;

  GstElement* source = nullptr;
  if (h.source == "tone") {
    source = gst_element_factory_make("audiotestsrc", "source");
    if (source) g_object_set(source, "is-live", TRUE, nullptr);
  } else {
    GstDevice* device = pick_input_device();
    if (!device) return 2;
    source = gst_device_create_element(device, "source");
    gst_object_unref(device);
  }
  if (!source) return 3;

  // Our own descriptor: never through a link, never inherited by a child.
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    gst_object_unref(gst_object_ref_sink(source));
    return 3;
  }
  (void)::fcntl(fd, F_SETFL, 0);

  GError* error = nullptr;
  GstElement* chain = gst_parse_bin_from_description(kEncoderChain, TRUE, &error);
  if (error) g_error_free(error);
  if (!chain) {
    ::close(fd);
    gst_object_unref(gst_object_ref_sink(source));
    return 3;
  }
  auto* r = new Running;
  r->fd = fd;
  r->path = path;
  r->pipeline = gst_pipeline_new("orvane-recorder");
  r->bus = std::make_shared<BusState>();
  gst_bin_add_many(GST_BIN(r->pipeline), source, chain, nullptr);
  GstBus* bus = gst_element_get_bus(r->pipeline);
  gst_bus_set_sync_handler(bus, on_bus, new std::shared_ptr<BusState>(r->bus), free_bus_state);
  gst_object_unref(bus);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "sink");
  g_object_set(sink, "fd", fd, nullptr);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, on_first_bytes,
                    new std::shared_ptr<BusState>(r->bus), free_bus_state);
  gst_object_unref(sink_pad);
  gst_object_unref(sink);
  if (!gst_element_link(source, chain) ||
      gst_element_set_state(r->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
      bus_failed(*r)) {
    dispose(r);
    return 3;
  }
  r->playing = true;
  g_running = r;
  return 0;
}

Snapshot snapshot() {
  std::lock_guard lock(g_mutex);
  Snapshot s;
  if (!g_running) {
    s.failed = 1;
    return s;
  }
  gint64 position = 0;
  if (gst_element_query_position(g_running->pipeline, GST_FORMAT_TIME, &position) && position > 0) {
    g_running->elapsed_ms = static_cast<std::uint64_t>(position) / 1'000'000;
  }
  s.elapsed_ms = g_running->elapsed_ms;
  s.failed = bus_failed(*g_running) ? 1 : 0;
  s.recording = g_running->playing ? 1 : 0;
  return s;
}

std::int32_t pause() {
  std::lock_guard lock(g_mutex);
  if (!g_running || bus_failed(*g_running)) return 1;
  if (gst_element_set_state(g_running->pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) return 1;
  g_running->playing = false;
  return 0;
}

std::int32_t resume() {
  std::lock_guard lock(g_mutex);
  if (!g_running || bus_failed(*g_running)) return 1;
  if (gst_element_set_state(g_running->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return 1;
  g_running->playing = true;
  return 0;
}

std::int32_t await_audio() {
  std::shared_ptr<BusState> bus;
  {
    std::lock_guard lock(g_mutex);
    if (!g_running) return 3;
    bus = g_running->bus;
  }
  bool flowing = false;
  {
    std::unique_lock lock(bus->mutex);
    bus->changed.wait_for(lock, kFirstAudioWait, [&] { return bus->flowing || bus->failed; });
    flowing = bus->flowing && !bus->failed;
  }
  if (flowing) return 0;
  Running* r = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_running && g_running->bus == bus) {
      r = g_running;
      g_running = nullptr;
    }
  }
  if (r) dispose(r);
  return 3;
}

struct Ending::Impl {
  Running* running = nullptr;
  ~Impl() {
    if (running) dispose(running);
  }
};

Ending end() {
  Ending ending;
  Running* r = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (!g_running) return ending;
    r = g_running;
    g_running = nullptr;
  }
  ending.impl = std::make_shared<Ending::Impl>();
  ending.impl->running = r;
  {
    std::lock_guard lock(r->bus->mutex);
    r->bus->stopping = true;
  }
  if (!bus_failed(*r)) {
    // A paused live source pushes nothing, its end of stream included.
    if (!r->playing) gst_element_set_state(r->pipeline, GST_STATE_PLAYING);
    gst_element_send_event(r->pipeline, gst_event_new_eos());
  }
  return ending;
}

std::int32_t settle(Ending ending) {
  if (!ending.impl || !ending.impl->running) return 1;
  Running* r = ending.impl->running;
  const std::string file = r->path;
  bool clean = false;
  {
    std::unique_lock lock(r->bus->mutex);
    r->bus->changed.wait_for(lock, kStopWait, [&] { return r->bus->eos || r->bus->failed; });
    clean = r->bus->eos && !r->bus->failed;
  }
  ending.impl.reset();
  if (!clean || file.empty()) return 1;
  if (const TestHooks h = hooks(); h.checking_file) h.checking_file();
  return decoded_ms(file) > 0 ? 0 : 1;
}

void shutdown() {
  std::vector<std::function<void(std::int32_t)>> unanswered;
  {
    std::lock_guard lock(g_mutex);
    if (g_running) {
      dispose(g_running);
      g_running = nullptr;
    }
    unanswered.swap(g_unanswered);
  }
  for (auto& answer : unanswered) answer(0);
}

}  // namespace orvane::platform::audio
