# SPDX-License-Identifier: MIT
################################################################################
#
# libzeldtu
#
################################################################################

LIBZELDTU_VERSION = 1.0.0
# The sources are the checkout this external tree is part of.
LIBZELDTU_SITE = $(BR2_EXTERNAL_ZELDTU_PATH)/../..
LIBZELDTU_SITE_METHOD = local
LIBZELDTU_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = \
	--exclude /build --exclude '/obj-*' --exclude /debian --exclude /packaging
LIBZELDTU_LICENSE = MIT
LIBZELDTU_LICENSE_FILES = LICENSE
LIBZELDTU_INSTALL_STAGING = YES
# No Wireshark on the target for the dissector.
LIBZELDTU_CONF_OPTS = -DZELDTU_DISSECTOR=OFF -DZELDTU_SIGROK=OFF

ifeq ($(BR2_PACKAGE_LIBZELDTU_TOOLS),y)
LIBZELDTU_CONF_OPTS += -DZELDTU_TOOLS=ON
# The tools' JSON, header-only.
LIBZELDTU_DEPENDENCIES += json-for-modern-cpp
else
LIBZELDTU_CONF_OPTS += -DZELDTU_TOOLS=OFF
endif

# Captures said either way: libpcap found in staging by another package's
# build is never taken unasked.
ifeq ($(BR2_PACKAGE_LIBZELDTU_TOOLS_CAPTURE),y)
LIBZELDTU_DEPENDENCIES += libpcap
LIBZELDTU_CONF_OPTS += -DZELDTU_CAPTURE=ON
else
LIBZELDTU_CONF_OPTS += -DZELDTU_CAPTURE=OFF
endif

$(eval $(cmake-package))
