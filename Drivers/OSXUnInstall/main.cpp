// The uninstaller's program entry.
#include "controller.h"

int main(int argc, const char* argv[]) {
    return NSApplicationMain(argc, argv, UnInstallMainMenuNib());
}
