#include "indicator/indicator_application.h"

#include "indicator/helper_input_mark.h"

namespace trd::indicator {

bool IndicatorApplication::filter(const platform::ui::SystemEvent& event) {
  if (!HelperInputMark::isHelperInput(event)) return false;
  onViewerInput(event);
  return true;
}

}  // namespace trd::indicator
