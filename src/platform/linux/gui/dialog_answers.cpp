// Kept alone in its object file: the test program links its own definition before the library's.
#include "platform/linux/gui/dialog_answers.h"

namespace tevra::gui {

std::unique_ptr<DialogScript> scripted_dialog_answers() { return nullptr; }

}  // namespace tevra::gui
