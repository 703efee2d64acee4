#pragma once

#include "KelvarinClient/FilePicker.h"
#include "KelvarinCore/UIView.h"

namespace kelvarin {

// The file chooser as a sheet over the whole session window, taking every click while it is up: the
// folder shown with a way up, its entries (a click selects, the arrow of a folder opens it), cancel and
// confirm. Empty while the chooser is closed. Main thread.
ui::View filePickerSheet(FilePicker& picker);

}  // namespace kelvarin
