// The file dialogs of the test-only program: answered from the lines of the file named by
// $TEVRA_IPC_DIALOG_SCRIPT ("cancel" when it runs out), as the headless host answers them.
// Linked in place of the program's own definition; never shipped.
#include "platform/linux/gui/dialog_answers.h"

namespace tevra::gui {

std::unique_ptr<DialogScript> scripted_dialog_answers() { return DialogScript::from_env(); }

}  // namespace tevra::gui
