# windows-text.cmake - one text file of the Windows zip, with CR LF line ends.
#   cmake -DINPUT=FILE -DOUTPUT=FILE [-DGROFF=PROGRAM] -P windows-text.cmake
# With GROFF, INPUT is a manual page, rendered as man shows it but in plain
# ASCII, without the escape sequences of bold and underline, so that any
# editor and the console's `type` show it right whatever the code page.
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${INPUT}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff exits with ${status} on ${INPUT}")
  endif()
else()
  file(READ ${INPUT} text)
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
