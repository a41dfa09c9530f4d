/*
 * Records the default input into an existing file through one published GStreamer pipeline, and
 * checks a finished file by decoding it. start() builds a Running and puts it in g_running;
 * snapshot(), pause() and resume() work on it under g_mutex, while await_audio(), end() and
 * shutdown() can take it out. The streaming threads report through a shared BusState with its own
 * mutex and condition variable, on which await_audio() and settle() wait. A full recording runs
 * start(), await_audio(), end(), then settle() with the Ending that end() returned.
 */
#include "platform/audio_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/audio_input.h"

namespace orvane::platform::audio {

namespace {

constexpr std::chrono::milliseconds kStandardPermissionWait{120'000};
// Bounds settle()'s wait for the end of the stream; when it runs out, the stop counts as failed.
constexpr std::chrono::seconds kStopWait{5};
// A sound server may take a second or two before it delivers the first
// audio; a source that delivers nothing for this long counts as failed.
constexpr std::chrono::seconds kFirstAudioWait{10};
// A cap on the decode check only so that a broken file cannot hang the loop.
constexpr GstClockTime kDecodeCheckCap = 120 * GST_SECOND;

// The sink is named so that start() can find it and give it the descriptor. With sync=false it
// writes buffers as they arrive instead of holding them to the clock.
constexpr char kEncoderChain[] =
    "audioconvert ! audioresample ! audio/x-raw,rate=16000,channels=1 ! "
    "avenc_aac bitrate=32000 ! aacparse ! mp4mux fragment-duration=1000 ! fdsink name=sink sync=false";

std::mutex g_hooks_mutex;
TestHooks g_hooks;

// Returns a copy, so callers read the strings and run checking_file without holding g_hooks_mutex.
TestHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

// The static local runs gst_init_check once, even when first calls race, and keeps the answer: a
// failed initialisation is not tried again.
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
  // Set by end() before it sends the end of stream, so that on_bus can tell a requested end from
  // one the source came to by itself.
  bool stopping = false;
  bool flowing = false;  // the first bytes reached the file
};

// Has no destructor to release the pipeline and the descriptor, so it must be given up through
// dispose(), not a bare delete.
struct Running {
  GstElement* pipeline = nullptr;
  int fd = -1;
  std::string path;
  std::uint64_t elapsed_ms = 0;  // the last position read
  // The last state change that was accepted, not the pipeline's state at this moment; end() relies
  // on it.
  bool playing = false;
  // Shared with the bus handler, the pad probe and a waiting await_audio(), so the flags can
  // outlive this Running.
  std::shared_ptr<BusState> bus;
};

std::mutex g_mutex;
Running* g_running = nullptr;  // guarded by g_mutex
std::vector<std::function<void(std::int32_t)>> g_unanswered;  // guarded by g_mutex

// Runs on whichever thread posts the message, so it only sets flags and wakes waiters. Nothing
// pops messages from this bus, so each is dropped here instead of piling up in its queue.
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

// Frees only the heap-held shared_ptr given to GStreamer; the BusState goes when its last holder
// lets go.
void free_bus_state(gpointer data) { delete static_cast<std::shared_ptr<BusState>*>(data); }

// Removes itself after the first buffer, so later ones take no lock; the removal also frees its
// shared_ptr.
GstPadProbeReturn on_first_bytes(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* bus = static_cast<std::shared_ptr<BusState>*>(data);
  {
    std::lock_guard lock((*bus)->mutex);
    (*bus)->flowing = true;
  }
  (*bus)->changed.notify_all();
  return GST_PAD_PROBE_REMOVE;
}

// Takes bus->mutex itself, so it must not be called with that mutex held. Under g_mutex the order
// is g_mutex first, then bus->mutex.
bool bus_failed(const Running& r) {
  std::lock_guard lock(r.bus->mutex);
  return r.bus->failed;
}

}  // namespace

// Decodes the whole file without pacing and adds up the buffer durations. The sum counts only if
// the stream reaches its end: an error or the cap running out gives 0, even after some audio
// decoded. Ten buffers of 1024 samples at 16 kHz last 64 ms each and give 640.
std::uint64_t decoded_ms(const std::string& path) {
  if (!gst_ready()) return 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then turns away anything but
  // a regular file with content.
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
  // The parser can set an error and still return a pipeline, so the error is freed by itself and
  // the pointer decides.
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
        // An unset duration is the largest 64-bit value and would wreck the sum.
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
  // Stops the streaming threads before fd is closed and before decoded, which the probe writes to,
  // leaves this stack frame.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  ::close(fd);
  return result;
}

namespace {

// Takes ownership of r. The pipeline goes to NULL first, so that no streaming thread still writes
// when the descriptor is closed.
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
  // Text that is not a number parses as 0, which permission_wait() treats as unset.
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

// Answers before it returns, except in the "unanswered" case, which queues the answer for
// shutdown(). No lock is held during a direct answer, so it may call start().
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

// Holds g_mutex throughout, so two starts cannot both build a recorder. The file must already
// exist, as it is opened without O_CREAT. A 0 means the pipeline accepted the change to playing,
// not that audio has arrived.
std::int32_t start(const char* path) {
  std::lock_guard lock(g_mutex);
  if (g_running) return 4;
  const TestHooks h = hooks();
  if (h.microphone == "denied") return 1;
  if (!gst_ready()) return 3;

  GstElement* source = nullptr;
  if (h.source == "tone") {
    source = gst_element_factory_make("audiotestsrc", "source");
    // A live source runs at clock speed, as a microphone does, instead of as fast as it can.
    if (source) g_object_set(source, "is-live", TRUE, nullptr);
  } else {
    InputSource input = make_input_source("source");
    if (!input.found) return 2;
    source = input.element;
  }
  if (!source) return 3;

  // Our own descriptor: never through a link, never inherited by a child.
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    // The element is still floating: sinking the reference first makes the unref release it
    // properly.
    gst_object_unref(gst_object_ref_sink(source));
    return 3;
  }
  (void)::fcntl(fd, F_SETFL, 0);

  GError* error = nullptr;
  // TRUE gives the bin a ghost pad for the open input of audioconvert, which the link to the
  // source needs.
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
  // The handler and the probe go in before the pipeline plays, or an early error or the first
  // buffer could be missed.
  gst_bus_set_sync_handler(bus, on_bus, new std::shared_ptr<BusState>(r->bus), free_bus_state);
  gst_object_unref(bus);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "sink");
  g_object_set(sink, "fd", fd, nullptr);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, on_first_bytes,
                    new std::shared_ptr<BusState>(r->bus), free_bus_state);
  gst_object_unref(sink_pad);
  gst_object_unref(sink);
  // An error can be posted although the state change itself did not fail, so the flag is checked
  // too.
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
  // When the query fails or gives 0, the last position stays, so the shown time does not drop
  // back. A position of 2,500,000,000 ns gives 2500.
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

// Waits on its own reference to the BusState without g_mutex, so the other calls are not held up
// meanwhile.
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
    // The recorder may have been ended and another started during the wait; comparing the BusState
    // drops only the one waited for.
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
  // An Ending dropped without settle() still releases its recorder, with its last copy.
  ~Impl() {
    if (running) dispose(running);
  }
};

// Once g_running is empty, a new start() can succeed while the old stream is still ending. A
// second end() gets an empty Ending, which settle() answers with 1.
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
  // Copied because the reset below can delete the Running.
  const std::string file = r->path;
  bool clean = false;
  {
    std::unique_lock lock(r->bus->mutex);
    r->bus->changed.wait_for(lock, kStopWait, [&] { return r->bus->eos || r->bus->failed; });
    clean = r->bus->eos && !r->bus->failed;
  }
  // Closes the pipeline and descriptor before the check, unless the caller kept a copy of the
  // Ending.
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
    // Emptying the list under the lock means no request is answered twice; the answers then run
    // unlocked and may call back in.
    unanswered.swap(g_unanswered);
  }
  for (auto& answer : unanswered) answer(0);
}

}  // namespace orvane::platform::audio
