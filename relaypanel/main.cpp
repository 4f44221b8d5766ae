// Pendrel: the relay panel. Creates the window, searches COM1..COM4 for the
// relay cards' port, then shows the window; closing it ends the program. The
// serial port library is TALVO; stop signals and a missing library as
// formbase::runProgram says.

#include "formbase/run_program.h"
#include "relaypanel/window/relais_window.h"

int main(int argc, char** argv)
{
    return formbase::runProgram<relaypanel::RelaisWindow>(argc, argv, "Pendrel", "TALVO");
}
