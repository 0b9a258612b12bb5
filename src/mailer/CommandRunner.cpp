/*
 * Packs the arguments into a TProcessRun, hands it to RunProcess and folds the result into one
 * number.
 */
#include "mailer/CommandRunner.h"

#include "base/Waitable.h"
#include "platform/Process.h"

namespace tw {

uint32_t RunCommand(const std::vector<std::string>& argv, int /*showWindow*/, uint32_t waitMs,
                    std::optional<std::string_view> input) {
  TProcessRun how;
  how.input = input ? TProcessRun::TInput::kText : TProcessRun::TInput::kInherit;
  if (input) how.text = *input;
  how.waitMs = waitMs;
  how.killAtDeadline = false;
  const TProcessResult r = RunProcess(argv, how);
  // A start error is tested first, so it wins over the time-out.
  if (r.startError != 0) return static_cast<uint32_t>(r.startError);
  return r.timedOut ? kWaitTimeout : 0;
}

}  // namespace tw
