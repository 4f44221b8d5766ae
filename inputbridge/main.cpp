// Sorbel: the input bridge. Shows the inputs of the input module and drives
// relay card 1, through the serial port library MERIK; stop signals and a
// missing library as formbase::runProgram says.

#include "formbase/run_program.h"
#include "inputbridge/window/form1.h"

int main(int argc, char** argv)
{
    return formbase::runProgram<inputbridge::Form1>(argc, argv, "Sorbel", "MERIK");
}
