# The files that name the installed service program: the systemd unit and
# the polkit action of the install. Included by the
# install step, which makes them for the prefix that the install is given
# (`cmake --install ... --prefix`), so that they name the program where it
# lands.

# velmo_refuse_characters(PATH WHERE CHARACTER...): stops the install when
# PATH holds one of the characters.
function(velmo_refuse_characters path where)
  foreach(character IN LISTS ARGN)
    string(FIND "${path}" "${character}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "velmoservice's path cannot go into ${where}: ${path}")
    endif()
  endforeach()
endfunction()

# velmo_unit_file(TEMPLATE PROGRAM OUT): the unit for PROGRAM, escaped as
# serviceUnitText escapes it (VelmoService/host/ServiceUnit.cpp).
function(velmo_unit_file template program out)
  velmo_refuse_characters("${program}" "the unit" "\"" "\\" "\n" "\r" "\t")
  string(REPLACE "%" "%%" escaped "${program}")
  string(REPLACE "$" "$$" escaped "${escaped}")
  file(READ "${template}" text)
  string(REPLACE "@VELMO_UNIT_PROGRAM@" "${escaped}" text "${text}")
  file(WRITE "${out}" "${text}")
endfunction()

# velmo_policy_file(TEMPLATE PROGRAM OUT): the polkit action for PROGRAM.
function(velmo_policy_file template program out)
  velmo_refuse_characters("${program}" "the polkit action" "<" ">" "&" "\"" "'" "\n" "\r" "\t")
  file(READ "${template}" text)
  string(REPLACE "@VELMO_POLICY_PROGRAM@" "${program}" text "${text}")
  file(WRITE "${out}" "${text}")
endfunction()

# velmo_full_install_path(DIR OUT): DIR below CMAKE_INSTALL_PREFIX, or DIR
# itself when absolute.
function(velmo_full_install_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
