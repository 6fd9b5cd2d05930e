// The extension module earshot._earshot: the detector library's objects in
// Python's terms. The pure-Python package (earshot/__init__.py) names them
// for users; this file only moves audio in and detections out.
//
// Audio goes in as any buffer: int16 buffers are read in place, float32 and
// bytes are converted once per call. The GIL is released while the detector
// runs, and each detector has its own lock, so threads with a detector each
// scale across cores and a detector shared by threads stays whole.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector/earshot.h"
#include "model/model.h"

namespace py = pybind11;

namespace {

// Raised for a model blob the library refuses; carries its reason.
PyObject* model_error = nullptr;

// A model: its bytes (16-byte aligned, as the loader reads them in place)
// opened at one sample rate.
class Model {
 public:
  Model(const py::bytes& data, int32_t sample_rate) : sample_rate_(sample_rate) {
    const std::string bytes = data;
    if (bytes.size() > UINT32_MAX) throw py::value_error("model larger than 4 GiB");
    blob_.resize((bytes.size() + 15) / 16);
    if (!bytes.empty()) memcpy(blob_.data(), bytes.data(), bytes.size());
    ModelLoadError error;
    memset(&error, 0, sizeof error);
    handle_ = model_open_diagnosed(reinterpret_cast<const uint8_t*>(blob_.data()),
                                   static_cast<uint32_t>(bytes.size()), sample_rate, nullptr,
                                   nullptr, &error);
    if (!handle_) {
      std::string where = error.record;
      if (error.field[0]) where += std::string(".") + error.field;
      if (where.empty()) where = "model";
      char text[256];
      snprintf(text, sizeof text, "byte %" PRIu32 " in %s: %s", error.offset, where.c_str(),
               error.reason[0] ? error.reason : "invalid");
      PyErr_SetString(model_error, text);
      throw py::error_already_set();
    }
  }
  ~Model() { model_close(handle_); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelHandle* handle() const { return handle_; }
  int32_t sample_rate() const { return sample_rate_; }
  int32_t phrase_count() const { return handle_->model->keyword_model->entry_count; }
  uint32_t speaker_model_size() const { return detector_speaker_model_size(handle_); }
  uint32_t detector_memory() const {
    HotwordDetector* d = detector_create(handle_, 0);
    const uint32_t size = detector_memory_size(d);
    detector_destroy(d);
    return size;
  }

 private:
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::vector<Block> blob_;
  int32_t sample_rate_;
  ModelHandle* handle_ = nullptr;
};

// One firing of the detector, as plain numbers (gathered without the GIL).
struct Firing {
  int32_t phrase;
  int32_t score_q15;
  int64_t start_ms;
  int64_t end_ms;
  int32_t speaker_slot;
  float similarity;  // the matched (or best) slot's; NaN when no comparison ran
};

// The samples of a Python buffer as int16: in place for int16 data, else
// converted into `scratch`. Throws ValueError for anything else.
const int16_t* samples_of(const py::buffer_info& info, bool is_bytes, std::vector<int16_t>* scratch,
                          size_t* count) {
  if (is_bytes) {
    if (info.size % 2 != 0)
      throw py::value_error("bytes of 16-bit samples must have an even length, not " +
                            std::to_string(info.size));
    *count = static_cast<size_t>(info.size / 2);
    scratch->resize(*count);
    if (*count) memcpy(scratch->data(), info.ptr, *count * 2);  // little-endian, as this host
    return scratch->data();
  }
  if (info.ndim != 1)
    throw py::value_error("samples must be a one-dimensional array (mono), not " +
                          std::to_string(info.ndim) + "-dimensional");
  *count = static_cast<size_t>(info.shape[0]);
  if (info.format == py::format_descriptor<int16_t>::format() || info.format == "<h") {
    if (info.strides[0] == 2 || *count <= 1) return static_cast<const int16_t*>(info.ptr);
    throw py::value_error("int16 samples must be contiguous");
  }
  if (info.format == py::format_descriptor<float>::format() || info.format == "<f") {
    if (info.strides[0] != 4 && *count > 1) throw py::value_error("float32 samples must be contiguous");
    const float* in = static_cast<const float*>(info.ptr);
    scratch->resize(*count);
    for (size_t i = 0; i < *count; ++i) {
      // Full scale is 1.0, as audio libraries give float samples; rounded
      // and clamped to 16 bits, NaN as silence.
      const float v = in[i] * 32768.0f;
      (*scratch)[i] = v != v ? 0 : v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768
                                                   : static_cast<int16_t>(lrintf(v));
    }
    return scratch->data();
  }
  throw py::value_error("samples must be int16 or float32, not buffer format '" + info.format + "'");
}

class Detector {
 public:
  Detector(std::shared_ptr<Model> model, uint32_t slots) : model_(std::move(model)), slots_(slots) {
    build();
  }
  ~Detector() { detector_destroy(detector_); }
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Every firing in `samples`; with `first_only` the stream stops at the
  // first one (the rest of the samples is left unheard).
  std::vector<Firing> process(const py::buffer& samples, bool first_only) {
    const bool is_bytes = PyBytes_Check(samples.ptr()) || PyByteArray_Check(samples.ptr());
    py::buffer_info info = samples.request();
    std::vector<Firing> firings;
    std::string error;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mutex_);
      size_t count = 0;
      const int16_t* data = nullptr;
      try {  // nothing in here touches Python: the error is raised below
        data = samples_of(info, is_bytes, &scratch_, &count);
      } catch (const py::value_error& e) {
        error = e.what();
        count = 0;
      }
      struct Context {
        std::vector<Firing>* out;
        bool first_only;
      } context = {&firings, first_only};
      const EarshotDetectionCallback each = [](const DetectionResult* r, uint32_t, void* c) -> int32_t {
        Context* ctx = static_cast<Context*>(c);
        ctx->out->push_back(firing_of(*r));
        return ctx->first_only ? 0 : 1;
      };
      // detector_stream takes at most 2^32 - 1 samples a call.
      size_t done = 0;
      do {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count - done, UINT32_MAX));
        if (!error.empty()) break;
        done += detector_stream(detector_, data ? data + done : nullptr, n, nullptr, each, &context);
        if (first_only && !firings.empty()) break;
      } while (done < count);
    }
    if (!error.empty()) throw py::value_error(error);
    return firings;
  }

  // End of a stream: scores what the front end still holds.
  std::vector<Firing> flush() {
    std::vector<Firing> firings;
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    detector_stream(detector_, nullptr, 0, nullptr,
                    [](const DetectionResult* r, uint32_t, void* c) -> int32_t {
                      static_cast<std::vector<Firing>*>(c)->push_back(firing_of(*r));
                      return 1;
                    },
                    &firings);
    return firings;
  }

  // A fresh stream (times from 0); the speaker slots keep their voices.
  void reset() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<uint8_t>> voices;
    for (uint32_t s = 0; s < slots_ && model_->speaker_model_size(); ++s) {
      voices.emplace_back(model_->speaker_model_size());
      detector_get_speaker_model(detector_, static_cast<int32_t>(s), voices.back().data(),
                                 static_cast<uint32_t>(voices.back().size()));
    }
    detector_destroy(detector_);
    detector_ = nullptr;
    build();
    for (size_t s = 0; s < voices.size(); ++s)
      detector_set_speaker_model(detector_, static_cast<int32_t>(s), voices[s].data(),
                                 static_cast<uint32_t>(voices[s].size()));
  }

  int32_t set_speaker(int32_t slot, const py::bytes& data) {
    const std::string bytes = data;
    std::lock_guard<std::mutex> lock(mutex_);
    return detector_set_speaker_model(detector_, slot, reinterpret_cast<const uint8_t*>(bytes.data()),
                                      static_cast<uint32_t>(bytes.size()));
  }

  // Folds the last detection's voice into the slot: (status, progress).
  std::pair<int32_t, float> adapt_speaker(int32_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    float progress = 0.0f;
    const int32_t status = detector_adapt_speaker(detector_, slot, &progress);
    return {status, progress};
  }

  py::object speaker(int32_t slot) {
    std::vector<uint8_t> bytes(model_->speaker_model_size());
    std::lock_guard<std::mutex> lock(mutex_);
    if (detector_get_speaker_model(detector_, slot, bytes.data(),
                                   static_cast<uint32_t>(bytes.size())) != EARSHOT_OK)
      return py::none();
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  uint32_t memory() const { return detector_memory_size(detector_); }
  uint32_t slots() const { return slots_; }
  std::shared_ptr<Model> model() const { return model_; }

 private:
  void build() {
    detector_ = detector_create(model_->handle(), slots_);
    if (!detector_) throw std::bad_alloc();
  }

  static Firing firing_of(const DetectionResult& r) {
    Firing f = {0, -1, 0, 0, r.speaker_slot, NAN};
    for (int32_t k = 0; k < r.phrase_count; ++k) {
      if (!r.phrases[k].fired || r.phrases[k].score_q15 <= f.score_q15) continue;
      f.phrase = k;
      f.score_q15 = r.phrases[k].score_q15;
      f.start_ms = r.phrases[k].start_ms;
      f.end_ms = r.phrases[k].end_ms;
    }
    if (r.speaker_scores && r.slot_count > 0)
      f.similarity = r.speaker_scores[r.speaker_slot >= 0 ? r.speaker_slot : 0];
    return f;
  }

  std::shared_ptr<Model> model_;
  uint32_t slots_;
  HotwordDetector* detector_ = nullptr;
  std::vector<int16_t> scratch_;
  std::mutex mutex_;
};

}  // namespace

PYBIND11_MODULE(_earshot, m) {
  m.doc() = "Earshot's detector library (use the earshot package, which names these for users).";
  m.attr("version") = earshot_version();
  py::object base = py::reinterpret_borrow<py::object>(PyExc_Exception);
  model_error = PyErr_NewExceptionWithDoc("earshot.ModelError",
                                          "The library refused a model; the message says where and why.",
                                          base.ptr(), nullptr);
  m.attr("ModelError") = py::reinterpret_borrow<py::object>(model_error);

  py::class_<Firing>(m, "Firing")
      .def_readonly("phrase", &Firing::phrase)
      .def_readonly("score_q15", &Firing::score_q15)
      .def_readonly("start_ms", &Firing::start_ms)
      .def_readonly("end_ms", &Firing::end_ms)
      .def_readonly("speaker_slot", &Firing::speaker_slot)
      .def_readonly("similarity", &Firing::similarity);

  py::class_<Model, std::shared_ptr<Model>>(m, "Model")
      .def(py::init<const py::bytes&, int32_t>(), py::arg("data"), py::arg("sample_rate"))
      .def_property_readonly("sample_rate", &Model::sample_rate)
      .def_property_readonly("phrase_count", &Model::phrase_count)
      .def_property_readonly("speaker_model_size", &Model::speaker_model_size)
      .def_property_readonly("detector_memory", &Model::detector_memory);

  py::class_<Detector>(m, "Detector")
      .def(py::init<std::shared_ptr<Model>, uint32_t>(), py::arg("model"), py::arg("slots"))
      .def("process", &Detector::process, py::arg("samples"), py::arg("first_only") = false)
      .def("flush", &Detector::flush)
      .def("reset", &Detector::reset)
      .def("set_speaker", &Detector::set_speaker)
      .def("adapt_speaker", &Detector::adapt_speaker)
      .def("speaker", &Detector::speaker)
      .def_property_readonly("memory", &Detector::memory)
      .def_property_readonly("slots", &Detector::slots)
      .def_property_readonly("model", &Detector::model);
}
