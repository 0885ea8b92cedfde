#include "tulvo-sync/cmd/cmd.h"

int main(int argc, char** argv) { return tulvo::agent::cmd::Main(argc, argv); }
