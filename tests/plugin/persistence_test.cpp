// Enrollment across page loads: "b", "a", "a", "f" write the speaker model
// and three recordings; a later load adopts the model and hears only that
// voice.
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "tests/plugin/page.h"

using page::join;
using page::Module;
using page::read_bytes;
using page::silence;
using page::utterance;
using Strings = std::vector<std::string>;

namespace {

const int kVoiceA = 3;
const int kVoiceB = 4;

// Downloads the model, then hands over a track of `audio` (after the
// download, so that the run that follows it has no track to take from).
void start_with_track(Module& m, const TempDir& dir, const std::vector<int16_t>& audio,
                      uint32_t channels = 1) {
  m.send("m" + page::model_file(dir));
  ASSERT_TRUE(m.wait_for("model_loaded"));
  m.host().post_resource(m.track(audio, native_host::Pacing::kAsFastAsConsumed, channels));
  ASSERT_TRUE(m.wait_for("ms_configured"));
}

// One enrollment step ("b" or "a"): its status words, with "(audio)" for
// the dictionary of recent audio.
Strings enroll_step(Module& m, const char* command) {
  size_t from = m.count();
  m.send(command);
  m.wait_for("stopped");
  Strings out;
  const auto& all = m.host().messages();
  for (size_t i = from; i < all.size(); ++i)
    out.push_back(all[i].kind == native_host::PageValue::kDictionary ? "(audio)" : all[i].text);
  return out;
}

size_t files_in(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(PluginPersistence, EnrollmentIsSavedAndAdoptedAfterAReload) {
  TempDir model_dir, storage;
  Module m(storage.path());
  std::vector<int16_t> voice_a = utterance(0.5, 1.0, kVoiceA);
  start_with_track(m, model_dir, join({voice_a, voice_a, voice_a, voice_a}));
  m.send("l 2");
  const Strings reported = {"audio", "(audio)", "hotword", "stopped"};
  EXPECT_EQ(enroll_step(m, "b"), reported);
  EXPECT_EQ(enroll_step(m, "a"), reported);
  EXPECT_EQ(enroll_step(m, "a"), reported);
  // A fourth utterance has no slot: refused, the run just stops.
  EXPECT_EQ(enroll_step(m, "a"), (Strings{"audio", "stopped"}));
  size_t from = m.count();
  m.send("f");
  ASSERT_TRUE(m.wait_for("sm_saved"));
  EXPECT_EQ(m.texts_from(from), (Strings{"stopped", "sm_saved"}));

  // The speaker model as the detector made it, and three recordings, each
  // a 16-byte header and the 2 s ring ending half a second past the
  // detection.
  std::vector<uint8_t> speaker = read_bytes(storage.file("speaker_model.data"));
  ASSERT_EQ(speaker.size(), plugin_state.speaker_blob.size);
  EXPECT_EQ(0, memcmp(speaker.data(), plugin_state.speaker_blob.bytes, speaker.size()));
  std::vector<std::vector<uint8_t>> recordings;
  for (int n = 0; n < 3; ++n) {
    std::vector<uint8_t> f = read_bytes(storage.file("utterance-" + std::to_string(n) + ".raw"));
    ASSERT_GE(f.size(), 16u);
    std::vector<uint32_t> header(4);  // little-endian words, as this machine's
    memcpy(header.data(), f.data(), 16);
    EXPECT_EQ(header, (std::vector<uint32_t>{1, 2, 16000, static_cast<uint32_t>(f.size() - 16)}));
    EXPECT_TRUE(f.size() - 16 > 16000u && f.size() - 16 <= 64000u);  // half a second to 2 s
    recordings.push_back(f);
  }
  // The recording ends with the tail, half a second past the detection,
  // which fell inside the second tone: a quarter second of silence at least.
  EXPECT_TRUE(std::all_of(recordings[1].end() - 8000, recordings[1].end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(files_in(storage.path()), 4u);  // no temporary file left

  // A new page load adopts the stored model: voice B is heard but not
  // reported, voice A is.
  m.reload();
  size_t reloaded = m.count();
  std::vector<int16_t> voices = join({utterance(0.5, 1.0, kVoiceB), utterance(0.5, 1.0, kVoiceA)});
  PP_Resource track = m.track(voices);
  m.host().post_resource(track);
  ASSERT_TRUE(m.wait_for("ms_configured"));
  uint64_t frames_at_hotword = 0;
  m.host().set_message_handler([&](const native_host::PageValue& v) {
    if (v.is_string("hotword")) frames_at_hotword = m.host().track_stats(track).frames_delivered;
  });
  ASSERT_TRUE(plugin_state.speaker_blob.bytes == nullptr);
  m.send("m" + page::model_file(model_dir));
  ASSERT_TRUE(m.wait_for("stopped"));
  EXPECT_EQ(m.texts_from(reloaded),
            (Strings{"model", "ms_configured", "model_loaded", "audio", "hotword", "stopped"}));
  EXPECT_TRUE(plugin_state.have_speaker_model);
  EXPECT_GT(frames_at_hotword, 2.5 * 16000);  // past voice B's phrase

  // "f" now has the model but no recordings: the model alone is written.
  from = m.count();
  m.send("f");
  ASSERT_TRUE(m.wait_for("sm_saved"));
  EXPECT_EQ(read_bytes(storage.file("speaker_model.data")), speaker);
  EXPECT_EQ(read_bytes(storage.file("utterance-1.raw")), recordings[1]);
}

TEST(PluginPersistence, AFailedSaveKeepsTheEarlierEnrollment) {
  TempDir model_dir, storage;
  Module m(storage.path());
  std::vector<int16_t> voice_a = utterance(0.5, 1.0, kVoiceA);
  std::vector<std::vector<int16_t>> six(6, voice_a);
  start_with_track(m, model_dir, join(six));
  m.send("l 1");
  // "f" with nothing enrolled writes nothing.
  m.send("f");
  m.settle();
  EXPECT_EQ(m.texts_from(3), Strings{"stopped"});
  EXPECT_EQ(files_in(storage.path()), 0u);

  for (const char* c : {"b", "a", "a"}) enroll_step(m, c);
  // Two saves at once run one after the other: the recordings of the
  // first, the model written whole by both.
  size_t before = m.count();
  m.send("f");
  m.send("f");
  m.settle();
  EXPECT_EQ(m.texts_from(before), (Strings{"stopped", "stopped", "sm_saved", "sm_saved"}));
  std::vector<std::vector<uint8_t>> saved;
  for (const char* name : {"speaker_model.data", "utterance-0.raw", "utterance-1.raw", "utterance-2.raw"})
    saved.push_back(read_bytes(storage.file(name)));
  EXPECT_EQ(saved[0].size(), plugin_state.speaker_blob.size);
  EXPECT_EQ(saved[2].size(), 16 + 32000u);  // "l 1": one second of audio

  // A second enrollment whose save cannot write its recordings (files are
  // limited to fewer bytes than one holds): nothing of it lands, no
  // temporary is left, the first enrollment stays whole.
  for (const char* c : {"b", "a", "a"}) enroll_step(m, c);
  ASSERT_LT(plugin_state.speaker_blob.size, 20000u);
  struct rlimit limit, small;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  small = limit;
  small.rlim_cur = 20000;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  size_t from = m.count();
  m.send("f");
  m.settle();
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(m.texts_from(from), Strings{"stopped"});
  int i = 0;
  for (const char* name : {"speaker_model.data", "utterance-0.raw", "utterance-1.raw", "utterance-2.raw"})
    EXPECT_EQ(read_bytes(storage.file(name)), saved[i++]) << name;
  EXPECT_EQ(files_in(storage.path()), 4u);
}

TEST(PluginPersistence, SavesFollowNoPlantedLinkAndWaitForTheStorage) {
  TempDir model_dir, storage, outside;
  // Links at every name the module reads or writes, and at the temporary
  // names of earlier versions, all pointing outside the storage.
  std::vector<std::string> names = {"speaker_model.data", "utterance-0.raw", "utterance-1.raw",
                                    "utterance-2.raw"};
  for (size_t n = 0, count = names.size(); n < count; ++n) names.push_back(names[n] + ".tmp");
  for (const std::string& name : names) {
    page::write_bytes(outside.file(name), {'k', 'e', 'p', 't'});
    ASSERT_EQ(symlink(outside.file(name).c_str(), storage.file(name).c_str()), 0);
  }
  Module m(storage.path());
  std::vector<int16_t> voice_a = utterance(0.5, 1.0, kVoiceA);
  start_with_track(m, model_dir, join({voice_a, voice_a, voice_a}));
  // The linked speaker model was not read: no voice is held.
  EXPECT_FALSE(plugin_state.have_speaker_model);
  m.send("l 1");
  for (const char* c : {"b", "a", "a"}) enroll_step(m, c);
  // While another module (here: the test) holds the storage, the save
  // waits for it.
  int directory = open(storage.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(flock(directory, LOCK_EX), 0);
  size_t from = m.count();
  m.send("f");
  m.settle(0.5);
  EXPECT_EQ(m.texts_from(from), Strings{"stopped"});
  EXPECT_EQ(files_in(storage.path()), 8u);  // nothing written yet
  flock(directory, LOCK_UN);
  close(directory);
  ASSERT_TRUE(m.wait_for("sm_saved"));
  for (const std::string& name : names)
    EXPECT_EQ(read_bytes(outside.file(name)), (std::vector<uint8_t>{'k', 'e', 'p', 't'})) << name;
  // The saved files replaced the links; the old temporary links stay.
  for (size_t n = 0; n < 4; ++n) {
    struct stat st;
    ASSERT_EQ(lstat(storage.file(names[n]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << names[n];
  }
  EXPECT_EQ(read_bytes(storage.file("utterance-2.raw")).size(), 16 + 32000u);
  EXPECT_EQ(files_in(storage.path()), 8u);
}

// The recording that one "b" on a track of `audio` (interleaved) keeps in
// slot 0, with its header words.
std::vector<int16_t> enroll_first(Module& m, const TempDir& dir, const std::vector<int16_t>& audio,
                                  uint32_t channels, std::vector<uint32_t>* header) {
  start_with_track(m, dir, audio, channels);
  m.send("l 2");
  EXPECT_EQ(enroll_step(m, "b"), (Strings{"audio", "(audio)", "hotword", "stopped"}));
  const UtteranceSet& u = plugin_state.utterance_set;
  *header = {u.channels, u.bytes_per_sample, u.sample_rate, u.sizes ? u.sizes[0] : 0};
  if (!u.buffers || !u.buffers[0]) return {};
  const int16_t* samples = reinterpret_cast<const int16_t*>(u.buffers[0]);
  return std::vector<int16_t>(samples, samples + u.sizes[0] / 2);
}

TEST(PluginPersistence, MultiChannelEnrollmentIsHeardAsTheMixAndKeptWhole) {
  // Left = phrase + decoy, right = phrase - decoy: the decoy, an earlier
  // phrase in another voice, cancels in the mix (exactly: left + right is
  // even), so only a mix of both channels hears the phrase where the mono
  // track has it.
  std::vector<int16_t> phrase = utterance(2.0, 1.0, kVoiceA), decoy = utterance(0.3, 2.7, kVoiceB);
  ASSERT_EQ(phrase.size(), decoy.size());
  std::vector<int16_t> stereo;
  for (size_t i = 0; i < phrase.size(); ++i) {
    stereo.push_back(static_cast<int16_t>(phrase[i] + decoy[i]));
    stereo.push_back(static_cast<int16_t>(phrase[i] - decoy[i]));
  }
  TempDir model_dir;
  std::vector<uint32_t> mono_header, stereo_header;
  std::vector<int16_t> mono_recording, stereo_recording;
  {
    Module m("");  // no storage: the enrollment runs, "f" saves nothing
    mono_recording = enroll_first(m, model_dir, phrase, 1, &mono_header);
    size_t from = m.count();
    m.send("f");
    m.settle();
    EXPECT_EQ(m.texts_from(from), Strings{"stopped"});
  }
  Module m("");
  stereo_recording = enroll_first(m, model_dir, stereo, 2, &stereo_header);
  EXPECT_EQ(mono_header, (std::vector<uint32_t>{1, 2, 16000, static_cast<uint32_t>(2 * mono_recording.size())}));
  EXPECT_EQ(stereo_header, (std::vector<uint32_t>{2, 2, 16000, static_cast<uint32_t>(2 * stereo_recording.size())}));
  // The same detection, the same half second after it: frame for frame the
  // mono recording, each channel kept.
  ASSERT_GT(mono_recording.size(), 8000u);
  ASSERT_EQ(stereo_recording.size(), 2 * mono_recording.size());
  auto end = std::search(phrase.begin(), phrase.end(), mono_recording.begin(), mono_recording.end());
  ASSERT_NE(end, phrase.end());
  size_t first = static_cast<size_t>(end - phrase.begin());
  EXPECT_TRUE(std::equal(stereo_recording.begin(), stereo_recording.end(), stereo.begin() + 2 * first));
}

TEST(PluginPersistence, AStoppedEnrollmentTailDoesNotLeakIntoTheNextRun) {
  TempDir model_dir, storage;
  Module m(storage.path());
  // The enrollment phrase is the last thing on the track: its half-second
  // tail never completes.
  start_with_track(m, model_dir, utterance(0.5, 0.1, kVoiceA));
  m.send("b");
  m.settle();
  EXPECT_TRUE(plugin_state.trailing);
  m.host().post_resource(m.track(utterance(1.0, 0.5)));
  ASSERT_TRUE(m.wait_for("ms_configured"));
  size_t from = m.count();
  m.send("l 1");
  m.send("r");
  ASSERT_TRUE(m.wait_for("stopped"));
  // The detector heard the phrase: a full second of audio had come when it
  // fired, not the first buffer of a run that still finished the old tail.
  ASSERT_EQ(m.count() - from, 4u);
  EXPECT_EQ(page::samples_of(m.host().messages()[from + 1]).size(), 16000u);
}

}  // namespace
