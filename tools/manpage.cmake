# Writes vxhost's manual page from its own help texts, so the two cannot disagree:
#   cmake -DVXHOST=path/to/vxhost -DOUT=vxhost.1 -DVERSION=1.1.0 -P tools/manpage.cmake
function(help_of out)
  execute_process(COMMAND ${VXHOST} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vxhost ${ARGN} --help failed")
  endif()
  # roff: backslashes doubled, a line starting with a dot or quote protected, the program's path made plain.
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REGEX REPLACE "Usage: [^ \n]*vxhost" "Usage: vxhost" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(main)
set(page ".TH VXHOST 1 \"\" \"vx-modules ${VERSION}\" \"User Commands\"
.SH NAME
vxhost \\- load vx module libraries, describe them, render and play patches
.SH SYNOPSIS
.B vxhost
.I SUBCOMMAND
[\\fIOPTIONS\\fR]
.SH DESCRIPTION
.nf
${main}.fi
.SH COMMANDS
")
foreach(command info list render play demo validate)
  help_of(text ${command})
  string(APPEND page ".SS ${command}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND page ".SH EXIT STATUS
0 success; 2 usage; 3 patch syntax; 4 module; 5 input/output; 6 patch content; 7 patch reference;
8 patch graph; 9 a validator test failed.
.SH ENVIRONMENT
.TP
.B VXHOST_MODULE_PATH
Colon-separated folders searched for module libraries after \\fB--modules\\fR and before the folder next to the
program (\\fI../lib/vx-modules\\fR).
.TP
.B JACK_DEFAULT_SERVER
The JACK server \\fBvxhost play\\fR connects to.
.SH FILES
.TP
.I PREFIX/lib/vx-modules/*.so
The module libraries.
.TP
.I PREFIX/share/doc/vx-modules/
The README (patch format, modules, MIDI voices, LV2) and example patches.
.SH SEE ALSO
.BR jackd (1),
.BR lv2apply (1)
")
file(WRITE ${OUT} "${page}")
