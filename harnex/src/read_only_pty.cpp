// The terminal branch of the read-only capture. Not built yet: it fails
// clearly with PtyLaunchNotImplemented and never reports a fake capture.
#include "read_only_output.h"

namespace harnex {

WrapperResult<ReadOnlyOutputSummary> read_only_output_pty_child(const LaunchPlan& /*plan*/) {
  return pty_core::fail(WrapperError::plain(WrapperErrorKind::PtyLaunchNotImplemented));
}

}  // namespace harnex
