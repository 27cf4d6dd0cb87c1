// A decision header that reads a file: the room check refuses it.
#pragma once

#include <fstream>
#include <string>
