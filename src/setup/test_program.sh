#!/bin/sh
# The program of the setup program's test package: it only says that it ran.
echo "Quillmark Tallowby test program $*"
