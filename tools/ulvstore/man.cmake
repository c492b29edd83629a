# Writes the ulvstore man page from the tool's own help: help2man reads
# `ulvstore --help` and `--version`, and the commands that `ulvstore --help`
# lists each get a section of COMMANDS made from their own --help, so that a
# command, option or note added to the tool is in the man page without more
# ado. Run by the build:
#   cmake -DTOOL=<ulvstore> -DHELP2MAN=<help2man> -DSTATIC=<ulvstore.h2m>
#         -DDOCDIR=<installed docs> -DUNITDIR=<installed systemd units>
#         -DWORK=<dir> -DOUT=<ulvstore.1> [-DGZIP=<gzip>] -P man.cmake
# With GZIP, OUT.gz is written too.
cmake_minimum_required(VERSION 3.25)

# A help text as a CMake list of lines. List separators and brackets in the
# text are kept apart as placeholders (put back by roff()).
function(help_lines text out)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE ";" "@SEMI@" text "${text}")
  string(REPLACE "[" "@LB@" text "${text}")
  string(REPLACE "]" "@RB@" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Text as roff: a backslash doubled, a minus as \-, a line that starts with
# a dot or an apostrophe protected.
function(roff text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  string(REPLACE "@SEMI@" ";" text "${text}")
  string(REPLACE "@LB@" "[" text "${text}")
  string(REPLACE "@RB@" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(run_help out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " what)
    message(FATAL_ERROR "${TOOL} ${what} --help failed")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

run_help(main_help)
help_lines("${main_help}" main_lines)

# The commands: the entries of the main help's "Subcommands:" block.
set(commands "")
set(in_block OFF)
foreach(line IN LISTS main_lines)
  if(line STREQUAL "Subcommands:")
    set(in_block ON)
  elseif(in_block AND line STREQUAL "")
    break()
  elseif(in_block AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    list(APPEND commands "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "${TOOL} --help lists no commands")
endif()

set(page "[COMMANDS]\n")
foreach(command IN LISTS commands)
  run_help(help ${command})
  help_lines("${help}" lines)
  string(APPEND page ".SS \"ulvstore ${command}\"\n")
  # The help's parts in order: what the command does, its usage line, the
  # blocks of positionals and options (an entry is "  NAME  TEXT", or NAME
  # alone with TEXT on the lines below it), and a footer.
  set(part description)
  set(entry_open OFF)
  set(footer "")
  foreach(line IN LISTS lines)
    if(part STREQUAL description AND line MATCHES "^Usage: (.*)$")
      roff("${CMAKE_MATCH_1}" usage)
      string(APPEND page ".PP\nUsage: \\fB${usage}\\fR\n")
      set(part blocks)
    elseif(part STREQUAL description)
      roff("${line}" text)
      string(APPEND page "${text}\n")
    elseif(part STREQUAL blocks AND line MATCHES "^(Positionals|Options):$")
      string(APPEND page ".PP\n${CMAKE_MATCH_1}:\n")
      set(entry_open OFF)
    elseif(part STREQUAL blocks AND line MATCHES "^  ([^ ]([^ ]| [^ ])*)(  +(.*))?$")
      # The name up to the first run of two spaces; what follows, if
      # anything, is the entry's text.
      roff("${CMAKE_MATCH_1}" name)
      roff("${CMAKE_MATCH_4}" text)
      string(APPEND page ".TP\n\\fB${name}\\fR\n")
      if(NOT text STREQUAL "")
        string(APPEND page "${text}\n")
      endif()
      set(entry_open ON)
    elseif(part STREQUAL blocks AND entry_open AND line MATCHES "^ +(.*)$")
      roff("${CMAKE_MATCH_1}" text)
      string(APPEND page "${text}\n")
    elseif(part STREQUAL blocks AND line STREQUAL "")
      set(entry_open OFF)
    else()
      # The footer: the forms of times, durations and the exit status are the
      # main help's, shown once; what is the command's own is kept.
      set(part footer)
      list(FIND main_lines "${line}" in_main)
      if(in_main EQUAL -1 AND NOT line STREQUAL "")
        roff("${line}" text)
        string(APPEND footer "${text}\n")
      endif()
    endif()
  endforeach()
  if(NOT footer STREQUAL "")
    string(APPEND page ".PP\n${footer}")
  endif()
endforeach()
file(WRITE ${WORK}/commands.h2m "${page}")
# The hand-written sections name the installed files where they are.
file(READ ${STATIC} static)
string(REPLACE "@DOCDIR@" "${DOCDIR}" static "${static}")
string(REPLACE "@UNITDIR@" "${UNITDIR}" static "${static}")
file(WRITE ${WORK}/static.h2m "${static}")

execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
    --name "create, inspect, read, extract and record time-slot stores"
    --include ${WORK}/commands.h2m --include ${WORK}/static.h2m --output ${OUT} ${TOOL}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
if(GZIP)
  execute_process(COMMAND ${GZIP} -9 -n -c ${OUT} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed")
  endif()
endif()
