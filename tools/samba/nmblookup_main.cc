// The appliance's nmblookup: stock nmblookup prints and exits the way the library
// reads it, so it is run as it is.
#include "passthrough.h"

int main(int argc, char **argv) { return velkadapter::ExecStock("nmblookup", argc, argv); }
