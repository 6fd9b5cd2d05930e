// The module driven as a page drives it: entry points, commands, audio
// posted as array buffers, and media-stream tracks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "tests/plugin/page.h"

using page::join;
using page::Module;
using page::silence;
using page::utterance;
using Strings = std::vector<std::string>;

namespace {

void post_in_buffers(native_host::Host& host, const std::vector<int16_t>& audio, size_t block = 1600) {
  for (size_t i = 0; i < audio.size(); i += block) {
    size_t n = std::min(block, audio.size() - i);
    host.post_array_buffer(audio.data() + i, n * sizeof(int16_t));
  }
}

TEST(PluginModule, EntryPointsServeOneInstance) {
  const void* instance_if = PPP_GetInterface("PPP_Instance;1.1");
  const void* messaging_if = PPP_GetInterface("PPP_Messaging;1.0");
  ASSERT_NE(instance_if, nullptr);
  ASSERT_NE(messaging_if, nullptr);
  EXPECT_NE(instance_if, messaging_if);
  for (const char* other : {"PPP_Instance;1.0", "PPP_Instance;1.1.1", "PPP_Instance",
                            "PPP_Messaging;1.0 ", "ppp_messaging;1.0", "PPB_Var;1.2", ""})
    EXPECT_EQ(PPP_GetInterface(other), nullptr) << other;

  {
    TempDir dir;
    Module m(dir.path());
    m.settle();
    EXPECT_EQ(m.texts(), Strings{"model"});

    // A second instance is refused without a word, and destroying an
    // instance the module does not serve changes nothing.
    auto* instance = static_cast<const PPP_Instance_1_1*>(instance_if);
    EXPECT_EQ(instance->DidCreate(m.host().instance() + 7, 0, nullptr, nullptr), PP_FALSE);
    instance->DidDestroy(m.host().instance() + 7);
    EXPECT_EQ(instance->HandleDocumentLoad(m.host().instance(), 0), PP_FALSE);
    m.send("h 16000");
    m.send("m" + page::model_file(dir));
    EXPECT_TRUE(m.wait_for("audio"));
    EXPECT_EQ(m.texts(), (Strings{"model", "model_loaded", "audio"}));
  }
  {
    // Without PPB_Messaging the module still works, silently.
    TempDir dir;
    Module m(dir.path(), {"", "", {PPB_MESSAGING_INTERFACE_1_2}});
    m.send("h 16000");
    m.send("m" + page::model_file(dir));
    m.settle();
    EXPECT_TRUE(m.texts().empty());
    ASSERT_EQ(m.host().loads().size(), 1u);
    EXPECT_TRUE(m.host().loads()[0].opened);
    EXPECT_NE(plugin_state.detector, nullptr);  // the run after the download began
  }
}

TEST(PluginModule, CommandsAreReadAsThePageSendsThem) {
  TempDir dir;
  Module m(dir.path());
  const PluginState& s = plugin_state;
  struct Case { const char* command; int64_t timeout, capture, rate; };
  const Case cases[] = {
      {"d 5", 5, 0, 0},          {"d5", 5, 0, 0},  // one byte of argument: ignored
      {"d:7", 7, 0, 0},          {"d10", 0, 0, 0},  // the number starts at the third byte
      {"d 4294967301", 5, 0, 0},  // the low 32 bits, as atoi gives them here
      {"d -1", 4294967295u, 0, 0}, {"l 2", 4294967295u, 2, 0},
      {"l2", 4294967295u, 2, 0},   {"h16000", 4294967295u, 2, 16000},
      {"h 8000", 4294967295u, 2, 8000}, {"h1600000", 4294967295u, 2, 8000},  // 7 bytes: ignored
      {"h123456", 4294967295u, 2, 123456}, {"h", 4294967295u, 2, 0},
      {"h-1", 4294967295u, 2, -1}, {"q 1", 4294967295u, 2, -1},
      {"R", 4294967295u, 2, -1},   {"", 4294967295u, 2, -1},
      {"z", 4294967295u, 2, -1},   {"c", 4294967295u, 2, -1},
  };
  for (const Case& c : cases) {
    m.send(c.command);
    m.settle();
    EXPECT_EQ((std::vector<int64_t>{s.timeout_seconds, s.capture_seconds, s.sample_rate_hz}),
              (std::vector<int64_t>{c.timeout, c.capture, c.rate})) << '"' << c.command << '"';
  }
  // Starts before a model is there set the mode and post nothing.
  m.send("b");
  m.settle();
  EXPECT_EQ(s.mode, enroll_first);
  EXPECT_EQ(m.texts(), Strings{"model"});
  // Non-string, non-buffer, non-resource messages are ignored.
  m.host().post_int32(5);
  m.settle();
  EXPECT_EQ(m.texts(), Strings{"model"});
}

TEST(PluginModule, ArrayBuffersAreScoredWhileADetectorIsHeld) {
  TempDir dir;
  Module m(dir.path());
  native_host::Host& host = m.host();
  std::vector<int16_t> speech = utterance(0.3, 0.4);

  // Audio before any detector has nowhere to go.
  post_in_buffers(host, speech);
  m.send("h 16000");
  m.send("m" + page::model_file(dir));
  ASSERT_TRUE(m.wait_for("audio"));
  size_t vars = host.live_vars(), resources = host.live_resources();

  // An odd trailing byte is not a sample.
  std::vector<uint8_t> odd(3201, 0);
  host.post_array_buffer(odd.data(), odd.size());
  post_in_buffers(host, speech);
  m.settle();
  EXPECT_EQ(m.texts(), (Strings{"model", "model_loaded", "audio", "hotword", "stopped"}));

  // After a detection, buffers need a new start.
  post_in_buffers(host, speech);
  m.settle();
  EXPECT_EQ(m.count(), 5u);

  // Two starts in a row: one detector, one detection.
  size_t from = m.count();
  m.send("r");
  m.send("r");
  post_in_buffers(host, speech);
  m.settle();
  EXPECT_EQ(m.texts_from(from), (Strings{"audio", "audio", "hotword", "stopped"}));

  // A rate outside 1..100000 makes a start silent.
  from = m.count();
  m.send("h 0");
  m.send("r");
  post_in_buffers(host, speech);
  m.send("h 100001");
  m.send("r");
  m.settle();
  EXPECT_TRUE(m.texts_from(from).empty());
  EXPECT_EQ(host.live_vars(), vars);
  EXPECT_EQ(host.live_resources(), resources);
}

TEST(PluginModule, TrackRunPostsTheRecentAudioWithTheDetection) {
  TempDir dir;
  Module m(dir.path());
  native_host::Host& host = m.host();
  std::vector<int16_t> audio = join({silence(4.5), utterance(0.0, 1.0), utterance(0.5, 0.5)});
  PP_Resource track = m.track(audio);
  host.post_resource(track);
  ASSERT_TRUE(m.wait_for("ms_configured"));
  m.send("l 2");
  m.send("m" + page::model_file(dir));
  ASSERT_TRUE(m.wait_for("stopped"));

  // The four keys in their order, then "hotword", "stopped".
  ASSERT_EQ(m.texts_from(3), (Strings{"audio",
                                      "{channels: 1, bytes_per_sample: 2, sample_rate: 16000, buffer: 64000 bytes}",
                                      "hotword", "stopped"}));
  const native_host::PageValue& d = host.messages()[4];

  // The newest 2 s, ending with the last sample of the 100 ms buffer that
  // fired, somewhere inside the phrase.
  std::vector<int16_t> heard = page::samples_of(d);
  size_t end = 0;
  for (size_t e = 32000; e <= audio.size(); e += 1600)
    if (std::equal(heard.begin(), heard.end(), audio.begin() + static_cast<std::ptrdiff_t>(e - 32000)))
      end = e;
  EXPECT_GT(end, static_cast<size_t>(4.8 * 16000));
  EXPECT_LE(end, static_cast<size_t>(5.6 * 16000));

  // "l 0": no audio kept, no dictionary; the track goes on where it was.
  size_t from = m.count();
  m.send("l 0");
  m.send("r");
  ASSERT_TRUE(m.wait_for("stopped"));
  EXPECT_EQ(m.texts_from(from), (Strings{"audio", "hotword", "stopped"}));
}

// A model of two phrases says which one fired, by array buffers and by a
// track, before "hotword"; the one-phrase model above posts no such
// dictionary, so pages that know one phrase see the messages they always did.
TEST(PluginModule, AModelOfSeveralPhrasesNamesThePhraseThatFired) {
  TempDir dir;
  tone::Options o;
  o.speaker = false;
  // Phrase 0 is the tones in reverse order (band 6, then band 1); phrase 1
  // the utterance's order.
  o.main.phrases = {{{2, 1}, 0.5f}, {{1, 2}, 0.5f}};
  std::string path = dir.file("two.model");
  page::write_bytes(path, tone::ToneModel(o).blob());
  Module m(dir.path());
  native_host::Host& host = m.host();

  m.send("h 16000");
  m.send("m" + path);
  ASSERT_TRUE(m.wait_for("audio"));
  size_t from = m.count();
  post_in_buffers(host, utterance(0.3, 0.4));
  m.settle();
  EXPECT_EQ(m.texts_from(from), (Strings{"{phrase: 1}", "hotword", "stopped"}));

  std::vector<int16_t> reversed = tone::render({{0.3, {}}, {0.3, {6}}, {0.3, {1}}, {0.4, {}}});
  host.post_resource(m.track(reversed));
  ASSERT_TRUE(m.wait_for("ms_configured"));
  from = m.count();
  m.send("l 1");
  m.send("r");
  ASSERT_TRUE(m.wait_for("stopped"));
  Strings after = m.texts_from(from);
  // The audio dictionary first, then which phrase.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[1].rfind("{channels: 1", 0), 0u) << after[1];
  after.erase(after.begin() + 1);
  EXPECT_EQ(after, (Strings{"audio", "{phrase: 0}", "hotword", "stopped"}));
}

TEST(PluginModule, ABufferLongerThanTheRingLeavesItsNewestSamples) {
  TempDir dir;
  Module m(dir.path());
  // The platform delivers 1.5 s buffers; the phrase fires in the first.
  std::vector<int16_t> audio = utterance(0.5, 1.0);
  m.host().post_resource(m.track(audio, native_host::Pacing::kAsFastAsConsumed, 1, 1500));
  m.send("l 1");
  m.send("m" + page::model_file(dir));
  ASSERT_TRUE(m.wait_for("stopped"));
  ASSERT_EQ(m.count(), 7u);
  std::vector<int16_t> heard = page::samples_of(m.host().messages()[4]);
  ASSERT_EQ(heard.size(), 16000u);
  EXPECT_TRUE(std::equal(heard.begin(), heard.end(), audio.begin() + 8000));
}

// Every buffer the track handed out went back, and none is asked for.
void expect_all_recycled(native_host::Host& host, PP_Resource track, const char* after) {
  native_host::TrackStats stats = host.track_stats(track);
  EXPECT_FALSE(stats.pending) << after;
  EXPECT_GT(stats.buffers_delivered, 0u) << after;
  EXPECT_EQ(stats.buffers_recycled, stats.buffers_delivered) << after;
}

TEST(PluginModule, EveryWayARunEndsGivesItsBuffersBack) {
  TempDir dir;
  Module m(dir.path());
  native_host::Host& host = m.host();
  const size_t vars = host.live_vars(), resources = host.live_resources();
  // A resource that is not a track is kept, and a run on it ends at once.
  PP_Resource opaque = host.create_opaque_resource();
  host.post_resource(opaque);
  m.send("h 0");
  m.send("m" + page::model_file(dir));
  m.settle();
  EXPECT_EQ(m.texts(), (Strings{"model", "model_loaded"}));

  // A new track replaces it: the module lets the old one go.
  PP_Resource live = m.track(silence(30.0), native_host::Pacing::kRealTime);
  host.post_resource(live);
  ASSERT_TRUE(m.wait_for("ms_configured"));
  host.release_resource(opaque);
  EXPECT_EQ(host.live_resources(), resources + 5);  // the track and its 4 buffers

  // "s" while a buffer is asked for; a time limit though buffers keep coming.
  m.send("r");
  ASSERT_TRUE(m.wait_for("audio"));
  m.send("s");
  m.settle();
  expect_all_recycled(host, live, "s");
  m.send("d 1");
  m.send("b");
  ASSERT_TRUE(m.wait_for("timeout", 10));
  m.settle();
  expect_all_recycled(host, live, "timeout");
  // A new enrollment after a timed-out one builds a fresh detector.
  size_t from = m.count();
  m.send("b");
  ASSERT_TRUE(m.wait_for("timeout", 10));
  EXPECT_EQ(m.texts_from(from), (Strings{"audio", "timeout"}));
  m.send("s");
  m.send("d 0");

  // A track handed over during a run: the buffer asked of the old one goes
  // back to it, and the run goes on with the new one up to a detection.
  m.send("r");
  ASSERT_TRUE(m.wait_for("audio"));
  PP_Resource second = m.track(utterance(0.5, 0.5));
  host.post_resource(second);
  ASSERT_TRUE(m.wait_for("hotword"));
  m.settle();
  expect_all_recycled(host, live, "track replaced");
  expect_all_recycled(host, second, "track replaced");
  host.release_resource(second);

  // A ring that would not fit in 32 bits ends the run before "audio",
  // nothing left half built; a sane size works again, up to a detection.
  PP_Resource fast = m.track(join({utterance(0.5, 0.5), utterance(0.5, 0.5)}));
  host.post_resource(fast);
  ASSERT_TRUE(m.wait_for("ms_configured"));
  from = m.count();
  for (const char* huge : {"l 4294967295", "l -1", "l 300000"}) {
    m.send(huge);
    m.send("r");
    m.settle();
  }
  EXPECT_TRUE(m.texts_from(from).empty());
  EXPECT_EQ(plugin_state.detector, nullptr);
  expect_all_recycled(host, fast, "failed set-up");
  m.send("l 1");
  m.send("r");
  ASSERT_TRUE(m.wait_for("stopped"));
  Strings after = m.texts_from(from);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], "audio");
  EXPECT_EQ(after[2], "hotword");
  expect_all_recycled(host, fast, "detection");

  // Nothing any run made is left; the page's tracks go when it lets go of
  // them and the module is gone.
  m.reload();
  host.release_resource(live);
  host.release_resource(fast);
  EXPECT_EQ(host.live_vars(), vars);
  EXPECT_EQ(host.live_resources(), resources);
}

}  // namespace
