# Writes the ulvstore man page from the tool's own help: help2man reads
# `ulvstore --help` and `--version`, and the help of each command goes into a
# COMMANDS section. Run by the build:
#   cmake -DTOOL=<ulvstore> -DHELP2MAN=<help2man> -DSTATIC=<ulvstore.h2m>
#         -DWORK=<dir> -DOUT=<ulvstore.1> -P man.cmake
set(commands create info slots cat extract record check demo)
set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  execute_process(COMMAND ${TOOL} ${command} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${command} --help failed")
  endif()
  # The footer on times and exit codes is the main help's, shown once.
  string(FIND "${help}" "\nTimes T:" footer)
  if(footer GREATER 0)
    string(SUBSTRING "${help}" 0 ${footer} help)
    string(APPEND help "\n")
  endif()
  # roff: a backslash is written doubled, and a line must not start with a
  # dot or an apostrophe.
  string(REPLACE "\\" "\\\\" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND include ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${WORK}/commands.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
    --name "create, inspect, read, extract and record time-slot stores"
    --include ${WORK}/commands.h2m --include ${STATIC} --output ${OUT} ${TOOL}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
