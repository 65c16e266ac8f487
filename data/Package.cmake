# The Debian package (cmake --workflow --preset package): CPack's DEB generator
# over the release build's install rules. Its files are the plain install's but
# for the documents Debian's policy places itself: the copyright file instead of
# LICENSE, and a compressed changelog and manual page (component "debian", which
# a plain cmake --install leaves out).
set(CONTACTS_MAINTAINER "The Contacts developers <contacts@users.noreply.github.com>"
    CACHE STRING "The Debian package's maintainer, as Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME contacts)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Contacts developers")
set(CPACK_PACKAGE_CONTACT "${CONTACTS_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME contacts)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CONTACTS_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries the binary links (dpkg-shlibdeps, appended to these): Qt's
# platform plugins, without which no window can be drawn (libqt6gui6 only
# recommends them, so an install without recommends could not start), and the
# font the window's layout is measured in. Recommended: native Wayland, and Qt's
# own translations for the dialogs in the desktop's language.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, qt6-translations-l10n")
# The first line is the synopsis; CPack indents the rest, and writes an empty line
# as Debian's " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "table of contacts kept in XML and binary files
${CONTACTS_DISPLAY_NAME} shows a table of contacts (number, name, telephone)
in a read-only grid, in name order, and keeps it in table files, in XML or in
a binary form.

Six buttons act on the table: save it to a file, open one, insert, edit or
delete a record (each of which also writes the whole table to test.xml), and
find the first record whose telephone is a given text. Saving never leaves a
half-written file behind.")
include(CPack)
