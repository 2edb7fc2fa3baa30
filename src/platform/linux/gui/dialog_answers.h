#pragma once
// Where the desktop program's file dialogs take their answers from. The program's own answer is
// none: every dialog is the real one. The test program links its own definition in place of this
// one so end-to-end tests never meet a blocking dialog.
#include <memory>

#include "platform/headless/headless_app.h"

namespace tevra::gui {

std::unique_ptr<DialogScript> scripted_dialog_answers();

}  // namespace tevra::gui
