#include "bridge_operations.h"

#include <array>
#include <string>
#include <variant>

#include "handle_table.h"
#include "stack_trace.h"
#include "wire.h"

namespace quiro::bridge {
namespace {

constexpr std::uint8_t kResultSuccess = 0;
constexpr std::uint8_t kResultError = 1;

struct Tuning {
  float tuning_1;
  float tuning_2;
  float tuning_3;
};
static_assert(sizeof(Tuning) == 12, "three f32 fields, no padding, as on the wire");
constexpr Tuning kDefaultTuning{100.0f, 0.02f, -10.0f};

// Score of a processed frame, or the text of the error result.
using FrameReply = std::variant<float, std::string>;

FrameReply FromFrameResult(const FrameResult& result) {
  if (result.ok()) return result.score();
  return WithBacktrace(result.error().message());
}

// Runs `process` on the Isolator while holding its mutex.
template <typename Process>
FrameReply WithIsolator(SharedIsolator& shared, Process process) {
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return WithBacktrace("isolator lock poisoned");
  return process(shared.isolator);
}

// Sized up front: the result goes to the Dart VM in the block it was
// written in.
template <typename Sample>
WireWriter EncodeFrameResult(const FrameReply& outcome, const List<Sample>& frame) {
  constexpr std::size_t kKindBytes = 1;
  constexpr std::size_t kCountBytes = 4;
  if (const float* score = std::get_if<float>(&outcome)) {
    WireWriter result(kKindBytes + kCountBytes + frame.size() * sizeof(Sample) + sizeof(float));
    result.Write(kResultSuccess);
    result.WriteList(frame);
    result.Write(*score);
    return result;
  }
  const std::string& text = std::get<std::string>(outcome);
  WireWriter result(kKindBytes + kCountBytes + text.size());
  result.Write(kResultError);
  result.WriteText(text);
  return result;
}

// Base of the operations on one handle: holds the SharedIsolator resolved at
// dispatch and the count the Dart side added for this request.
class HandleOperation : public Operation {
 protected:
  explicit HandleOperation(WireReader& body)
      : handle_(body.Read<std::uint64_t>()),
        shared_(std::static_pointer_cast<SharedIsolator>(Handles().Resolve(handle_))) {}

  SerialQueue* serial_queue() override { return shared_->frames.get(); }

  // Gives back the request's count, then the reference; called once the
  // SharedIsolator's mutex is released and before the result is posted.
  void GiveBackHandle() {
    Handles().Release(handle_);
    shared_.reset();
  }

  std::uint64_t handle_;
  std::shared_ptr<SharedIsolator> shared_;
};

class ProcessFrameF32 final : public HandleOperation {
 public:
  explicit ProcessFrameF32(WireReader& body)
      : HandleOperation(body), frame_(body.ReadList<float>()) {}

  WireWriter Perform() override {
    const FrameReply outcome = WithIsolator(*shared_, [this](Isolator& isolator) {
      return FromFrameResult(isolator.process_frame(frame_));
    });
    GiveBackHandle();
    return EncodeFrameResult(outcome, frame_);
  }

 private:
  List<float> frame_;
};

class ProcessFrameI16 final : public HandleOperation {
 public:
  explicit ProcessFrameI16(WireReader& body)
      : HandleOperation(body), frame_(body.ReadList<std::int16_t>()) {}

  WireWriter Perform() override {
    const FrameReply outcome =
        WithIsolator(*shared_, [this](Isolator& isolator) { return Process(isolator); });
    GiveBackHandle();
    return EncodeFrameResult(outcome, frame_);
  }

 private:
  FrameReply Process(Isolator& isolator) {
    if (frame_.size() != kFrameSamples) {
      return WithBacktrace(
          IsolatorError(IsolatorError::FrameSizeMismatch{kFrameSamples, frame_.size()}).message());
    }
    std::array<float, kFrameSamples> work;
    for (std::size_t i = 0; i < kFrameSamples; ++i) work[i] = FromPcm16(frame_[i]);
    FrameReply outcome = FromFrameResult(isolator.process_frame(work));
    if (std::holds_alternative<float>(outcome)) {
      for (std::size_t i = 0; i < kFrameSamples; ++i) frame_[i] = ToPcm16(work[i]);
    }
    return outcome;
  }

  List<std::int16_t> frame_;
};

class CreateIsolator final : public Operation {
 public:
  // The byte list and the three numbers are read only to keep the wire
  // format; an Isolator's behaviour is fixed at creation.
  explicit CreateIsolator(WireReader& body) {
    body.ReadList<std::uint8_t>();
    body.Read<Tuning>();
  }

  WireWriter Perform() override {
    auto shared = std::allocate_shared<SharedIsolator>(CheckedAllocator<SharedIsolator>());
    const std::uint64_t handle = Handles().Insert(std::move(shared));
    WireWriter result;
    result.Write(kResultSuccess);
    result.Write(handle);
    result.Write(static_cast<std::int32_t>(sizeof(SharedIsolator)));
    return result;
  }
};

class DefaultTuning final : public Operation {
 public:
  explicit DefaultTuning(WireReader&) {}

  WireWriter Perform() override {
    WireWriter result;
    result.Write(kResultSuccess);
    result.Write(kDefaultTuning);
    return result;
  }
};

class LibraryInit final : public Operation {
 public:
  explicit LibraryInit(WireReader&) {}

  WireWriter Perform() override {
    EnableBacktracesByDefault();
    WireWriter result;
    result.Write(kResultSuccess);
    return result;
  }
};

template <typename Op>
std::unique_ptr<Operation> Decode(WireReader& body) {
  return std::make_unique<Op>(body);
}

}  // namespace

Decoder DecoderFor(std::int32_t function_id) {
  switch (function_id) {
    case 1:
      return &Decode<CreateIsolator>;
    case 2:
      return &Decode<ProcessFrameF32>;
    case 3:
      return &Decode<ProcessFrameI16>;
    case 4:
      return &Decode<DefaultTuning>;
    case 5:
      return &Decode<LibraryInit>;
    default:
      Fail("unknown function id " + std::to_string(function_id));
  }
}

}  // namespace quiro::bridge
