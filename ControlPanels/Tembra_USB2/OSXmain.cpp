// The control panel's program entry.
#include "MrController.h"

int main(int argc, const char* argv[]) {
    return NSApplicationMain(argc, argv, MrMainMenuNib());
}
