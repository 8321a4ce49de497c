#include "kit/webrtc/peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "kit/log/logger.hpp"
#include "kit/webrtc/candidate.hpp"

namespace kit::webrtc {
namespace {

using Clock = std::chrono::steady_clock;

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // The ICE agent warns on stderr about every STUN/TURN host it cannot
    // resolve; that belongs in the debug log, not in the user's face.
    g_log_set_handler("libnice", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                        kit::log::get_logger("kit.webrtc").debug("ICE agent: {}", message ? message : "");
                      },
                      nullptr);
  });
}

// Waiting longer than this for local candidates means a STUN or TURN server
// cannot be reached; the offer then goes out with the candidates found.
constexpr auto kGatheringLimit = std::chrono::seconds(2);

std::string connection_state_name(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "new";
}

std::string channel_state_name(GstWebRTCDataChannelState s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return "open";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return "closing";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return "closed";
    default: return "connecting";
  }
}

std::string uri_escape(const std::string& text) {
  gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// "turn:host:80?transport=tcp" + user + credential → "turn://user:cred@host:80?transport=tcp".
std::string gst_ice_url(const std::string& url, const IceServer& server) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return {};
  const std::string scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (scheme == "stun") return "stun://" + rest;
  const std::string user = uri_escape(server.username.value_or(""));
  const std::string cred = uri_escape(server.credential.value_or(""));
  return scheme + "://" + user + ":" + cred + "@" + rest;
}

std::string error_text(const GstStructure* reply, const char* fallback) {
  GError* error = nullptr;
  if (reply && gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  if (!error) return fallback;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

class GstVideoTrack : public VideoTrack {
 public:
  GstVideoTrack(std::string name, GstElement* appsrc) : name_(std::move(name)), appsrc_(appsrc) {
    gst_object_ref(appsrc_);
  }
  ~GstVideoTrack() override { gst_object_unref(appsrc_); }
  const std::string& name() const override { return name_; }

  void push_frame(const kit::NdArray& rgb) override {
    const auto& shape = rgb.shape();
    if (shape.size() != 3 || shape[2] != 3 || rgb.dtype() != kit::DType::uint8) return;
    const int width = static_cast<int>(shape[1]);
    const int height = static_cast<int>(shape[0]);
    set_caps(width, height);
    const size_t row = static_cast<size_t>(width) * 3;
    const size_t stride = (row + 3) & ~size_t{3};  // GStreamer's RGB rows are 4-byte aligned
    GstBuffer* buffer;
    if (stride == row) {
      auto* keep = new kit::NdArray(rgb);  // shares the pixels until the encoder is done
      buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<std::byte*>(rgb.data()), rgb.nbytes(), 0,
                                           rgb.nbytes(), keep, [](gpointer p) { delete static_cast<kit::NdArray*>(p); });
    } else {
      buffer = gst_buffer_new_allocate(nullptr, stride * static_cast<size_t>(height), nullptr);
      GstMapInfo map;
      gst_buffer_map(buffer, &map, GST_MAP_WRITE);
      for (int y = 0; y < height; ++y) std::memcpy(map.data + y * stride, rgb.data() + y * row, row);
      gst_buffer_unmap(buffer, &map);
    }
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  }

 private:
  void set_caps(int width, int height) {
    std::lock_guard lock(mutex_);
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, width,
                                        "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
    gst_caps_unref(caps);
  }

  std::string name_;
  GstElement* appsrc_;
  std::mutex mutex_;  // guards width_, height_
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;  // set before start, cleared by close (under mutex)
  PeerEvents events;
  Post post;
  int track_count = 0;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> last_rtcp_ns{0};

  std::mutex mutex;  // guards the offer state below and `channel`
  std::condition_variable offer_changed;
  std::function<void(std::string, std::string)> offer_done;
  bool local_set = false;
  bool gathered = false;
  std::thread gathering_guard;

  using Weak = std::weak_ptr<Impl>;
  static std::shared_ptr<Impl> from(gpointer data) { return static_cast<Weak*>(data)->lock(); }

  void connect_signal(gpointer instance, const char* name, GCallback callback) {
    g_signal_connect_data(instance, name, callback, new Weak(weak_from_this()),
                          [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags(0));
  }

  GstPromise* promise(GstPromiseChangeFunc fn) {
    return gst_promise_new_with_change_func(fn, new Weak(weak_from_this()), [](gpointer d) { delete static_cast<Weak*>(d); });
  }

  void deliver(std::function<void()> fn) {
    if (!closed) post(std::move(fn));
  }

  void finish_offer(std::string error) {
    std::function<void(std::string, std::string)> done;
    {
      std::lock_guard lock(mutex);
      done = std::move(offer_done);
      offer_done = nullptr;
    }
    if (!done) return;
    std::string sdp = error.empty() ? local_sdp() : std::string();
    deliver([done = std::move(done), sdp = std::move(sdp), error = std::move(error)] { done(sdp, error); });
  }

  std::string local_sdp() const {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "local-description", &desc, nullptr);
    if (!desc) return {};
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return sdp;
  }

  void check_offer_ready() {
    bool ready;
    {
      std::lock_guard lock(mutex);
      ready = local_set && gathered;
    }
    if (ready) finish_offer({});
  }

  // ---- GStreamer callbacks (GStreamer threads) ----

  static void on_connection_state(GstElement* element, GParamSpec*, gpointer data) {
    auto self = from(data);
    if (!self) return;
    GstWebRTCPeerConnectionState state;
    g_object_get(element, "connection-state", &state, nullptr);
    self->deliver([self, name = connection_state_name(state)] {
      if (self->events.on_connection_state) self->events.on_connection_state(name);
    });
  }

  static void on_gathering_state(GstElement* element, GParamSpec*, gpointer data) {
    auto self = from(data);
    if (!self) return;
    GstWebRTCICEGatheringState state;
    g_object_get(element, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      std::lock_guard lock(self->mutex);
      self->gathered = true;
    }
    self->offer_changed.notify_all();
    self->check_offer_ready();
  }

  static void on_offer_created(GstPromise* promise, gpointer data) {
    auto self = from(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    const std::string error = offer ? "" : error_text(reply, "could not create an offer");
    gst_promise_unref(promise);
    if (!self) {
      if (offer) gst_webrtc_session_description_free(offer);
      return;
    }
    if (!offer) {
      self->finish_offer(error);
      return;
    }
    g_signal_emit_by_name(self->webrtc, "set-local-description", offer, self->promise(&Impl::on_local_set));
    gst_webrtc_session_description_free(offer);
  }

  static void on_local_set(GstPromise* promise, gpointer data) {
    gst_promise_unref(promise);
    auto self = from(data);
    if (!self) return;
    {
      std::lock_guard lock(self->mutex);
      self->local_set = true;
      // Unreachable STUN/TURN servers can hold gathering back; don't wait forever.
      self->gathering_guard = std::thread([weak = self->weak_from_this()] {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->mutex);
        s->offer_changed.wait_for(lock, kGatheringLimit, [&] { return s->gathered || s->closed; });
        const bool late = !s->gathered && !s->closed;
        s->gathered = true;
        lock.unlock();
        if (late) s->check_offer_ready();
      });
    }
    self->check_offer_ready();
  }

  static void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
    if (auto self = from(data)) self->deliver([self] { if (self->events.on_channel_open) self->events.on_channel_open(); });
  }
  static void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    if (auto self = from(data)) self->deliver([self] { if (self->events.on_channel_close) self->events.on_channel_close(); });
  }
  static void on_channel_message(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto self = from(data);
    if (!self || !text) return;
    self->deliver([self, message = std::string(text)] {
      if (self->events.on_channel_message) self->events.on_channel_message(message);
    });
  }
  // rtpbin reports each RTCP packet the peer sends about our streams.
  static void on_ssrc_active(GstElement*, guint, guint, gpointer data) {
    if (auto self = from(data)) self->last_rtcp_ns = Clock::now().time_since_epoch().count();
  }
  void watch_if_rtpbin(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtpbin") == 0) {
      connect_signal(element, "on-ssrc-active", G_CALLBACK(&Impl::on_ssrc_active));
    }
  }
  static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {  // deep-element-added
    if (auto self = from(data)) self->watch_if_rtpbin(element);
  }
};

namespace {

// libnice asks the local network's router for port mappings (UPnP IGD) by
// default: multicast discovery on the LAN at every session, and maybe
// ports opened on a home router nobody asked to open. Off, always.
void disable_upnp(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
  }
  g_object_unref(ice);
}

}  // namespace

PeerConnection::PeerConnection(const std::vector<IceServer>& ice_servers, PeerEvents events, Post post)
    : impl_(std::make_shared<Impl>()) {
  ensure_gstreamer();
  impl_->events = std::move(events);
  impl_->post = std::move(post);
  impl_->pipeline = gst_pipeline_new(nullptr);
  impl_->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl_->pipeline || !impl_->webrtc) throw WebRtcError("GStreamer's webrtcbin is not installed");
  gst_bin_add(GST_BIN(impl_->pipeline), impl_->webrtc);
  gst_util_set_object_arg(G_OBJECT(impl_->webrtc), "bundle-policy", "max-bundle");
  disable_upnp(impl_->webrtc);
  for (const auto& server : ice_servers) {
    for (const auto& url : server.urls) {
      const std::string gst_url = gst_ice_url(url, server);
      if (url.rfind("stun:", 0) == 0) {
        g_object_set(impl_->webrtc, "stun-server", gst_url.c_str(), nullptr);
      } else if (!gst_url.empty()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(impl_->webrtc, "add-turn-server", gst_url.c_str(), &added);
      }
    }
  }
  impl_->connect_signal(impl_->webrtc, "notify::connection-state", G_CALLBACK(&Impl::on_connection_state));
  impl_->connect_signal(impl_->webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::on_gathering_state));
  impl_->connect_signal(impl_->webrtc, "deep-element-added", G_CALLBACK(&Impl::on_element_added));
  // webrtcbin makes its rtpbin while it is constructed, before we could listen.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(impl_->webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    impl_->watch_if_rtpbin(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

PeerConnection::~PeerConnection() { close(); }

std::shared_ptr<VideoTrack> PeerConnection::add_video_track(const std::string& name) {
  const int pt = 96 + impl_->track_count++;
  const std::string description =
      "appsrc name=src is-live=true format=time do-timestamp=true "
      "caps=video/x-raw,format=RGB,width=640,height=480,framerate=0/1 ! videoconvert ! "
      "queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! "
      "vp8enc deadline=1 cpu-used=8 keyframe-max-dist=60 threads=1 ! rtpvp8pay mtu=1200 pt=" +
      std::to_string(pt) + " ! capsfilter caps=application/x-rtp,media=video,encoding-name=VP8,payload=" +
      std::to_string(pt);
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (!bin) {
    const std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw WebRtcError("cannot build the video encoder: " + text);
  }
  gst_bin_add(GST_BIN(impl_->pipeline), bin);
  GstPad* src = gst_element_get_static_pad(bin, "src");
  GstPad* sink = gst_element_request_pad_simple(impl_->webrtc, "sink_%u");
  const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(src);
  gst_object_unref(sink);
  if (!linked) throw WebRtcError("cannot link the video track to webrtcbin");
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
  auto track = std::make_shared<GstVideoTrack>(name, appsrc);
  gst_object_unref(appsrc);
  return track;
}

void PeerConnection::create_data_channel(const std::string& label) {
  // webrtcbin takes data channels once the pipeline is at least READY.
  gst_element_set_state(impl_->pipeline, GST_STATE_READY);
  GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), options, &channel);
  gst_structure_free(options);
  if (!channel) throw WebRtcError("cannot create the data channel '" + label + "'");
  impl_->connect_signal(channel, "on-open", G_CALLBACK(&Impl::on_channel_open));
  impl_->connect_signal(channel, "on-close", G_CALLBACK(&Impl::on_channel_close));
  impl_->connect_signal(channel, "on-message-string", G_CALLBACK(&Impl::on_channel_message));
  std::lock_guard lock(impl_->mutex);
  impl_->channel = channel;
}

void PeerConnection::create_offer(std::function<void(std::string, std::string)> done) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->offer_done = std::move(done);
  }
  if (gst_element_set_state(impl_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    impl_->finish_offer("the media pipeline did not start");
    return;
  }
  g_signal_emit_by_name(impl_->webrtc, "create-offer", nullptr, impl_->promise(&Impl::on_offer_created));
}

void PeerConnection::set_remote_description(const std::string& type, const std::string& sdp,
                                            std::function<void(std::string)> done) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  if (!message || gst_sdp_message_medias_len(message) == 0) {
    if (message) gst_sdp_message_free(message);
    impl_->deliver([done] { done("the remote description is not a usable SDP"); });
    return;
  }
  GstWebRTCSDPType sdp_type = GST_WEBRTC_SDP_TYPE_ANSWER;
  if (type == "offer") sdp_type = GST_WEBRTC_SDP_TYPE_OFFER;
  else if (type == "pranswer") sdp_type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  else if (type != "answer") {
    gst_sdp_message_free(message);
    impl_->deliver([done, type] { done("unsupported description type '" + type + "'"); });
    return;
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(sdp_type, message);
  struct Pending {
    std::weak_ptr<Impl> impl;
    std::function<void(std::string)> done;
  };
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        const std::string error = error_text(gst_promise_get_reply(p), "");
        gst_promise_unref(p);
        if (auto self = pending->impl.lock()) self->deliver([done = pending->done, error] { done(error); });
      },
      new Pending{impl_, std::move(done)}, [](gpointer d) { delete static_cast<Pending*>(d); });
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", desc, promise);
  gst_webrtc_session_description_free(desc);
}

void PeerConnection::add_ice_candidate(int mline_index, const std::string& candidate) {
  parse_candidate(candidate);  // throws for anything the agent should not see
  if (mline_index < 0) throw WebRtcError("candidate without a media line index");
  std::string line = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", static_cast<guint>(mline_index), line.c_str());
}

std::string PeerConnection::connection_state() const {
  if (impl_->closed) return "closed";
  GstWebRTCPeerConnectionState state;
  g_object_get(impl_->webrtc, "connection-state", &state, nullptr);
  return connection_state_name(state);
}

std::string PeerConnection::channel_ready_state() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->channel) return "";
  GstWebRTCDataChannelState state;
  g_object_get(impl_->channel, "ready-state", &state, nullptr);
  return channel_state_name(state);
}

bool PeerConnection::send_text(const std::string& text) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->channel || impl_->closed) return false;
  GstWebRTCDataChannelState state;
  g_object_get(impl_->channel, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
  g_signal_emit_by_name(impl_->channel, "send-string", text.c_str());
  return true;
}

std::optional<std::chrono::steady_clock::time_point> PeerConnection::last_peer_activity() const {
  const int64_t ns = impl_->last_rtcp_ns.load();
  if (ns == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ns));
}

void PeerConnection::close(std::chrono::milliseconds limit) {
  if (impl_->closed.exchange(true)) return;
  impl_->offer_changed.notify_all();
  if (impl_->gathering_guard.joinable()) impl_->gathering_guard.join();
  GstWebRTCDataChannel* channel;
  {
    std::lock_guard lock(impl_->mutex);
    channel = std::exchange(impl_->channel, nullptr);
  }
  // Stopping webrtcbin can take a while (DTLS, ICE threads); never longer than the limit here.
  auto stop = std::async(std::launch::async, [pipeline = impl_->pipeline, webrtc = impl_->webrtc, channel] {
    if (channel) {
      // Close the channel the way peers expect (an SCTP stream reset), so
      // the page learns at once that the session ended, rather than seconds
      // later when ICE gives up as it would after a crash.
      g_signal_emit_by_name(channel, "close");
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      for (;;) {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel, "ready-state", &state, nullptr);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the last packets leave
      g_object_unref(channel);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    (void)webrtc;
    gst_object_unref(pipeline);
  });
  if (stop.wait_for(limit) != std::future_status::ready) {
    // Leave it to finish in the background; std::async's future would block, so park it.
    static std::mutex parked_mutex;
    static std::vector<std::future<void>>* parked = new std::vector<std::future<void>>;
    std::lock_guard lock(parked_mutex);
    parked->push_back(std::move(stop));
  }
}

}  // namespace kit::webrtc
