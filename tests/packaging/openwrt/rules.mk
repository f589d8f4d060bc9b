# SPDX-License-Identifier: MIT
# Stand-in for OpenWrt's rules.mk, enough for a package Makefile: the build's
# paths (under WORK) and tools, with Debian's mipsel cross compiler as the
# target's toolchain.  What the recipe defines after this is looked at by the
# stand-in package.mk: everything before it is not the recipe's.
ifeq ($(WORK),)
  $(error WORK (the check's work directory) is not set)
endif
INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR:=$(WORK)/build_dir
STAGING_DIR:=$(WORK)/staging_dir/target
ARCH:=mipsel
TARGET_CROSS:=mipsel-linux-gnu-
TARGET_CC:=$(TARGET_CROSS)gcc
TARGET_CXX:=$(TARGET_CROSS)g++
TARGET_AR:=$(TARGET_CROSS)gcc-ar
TARGET_NM:=$(TARGET_CROSS)gcc-nm
TARGET_RANLIB:=$(TARGET_CROSS)gcc-ranlib
TOOLCHAIN_BIN_DIRS:=/usr/bin
TOOLCHAIN_ROOT_DIR:=/usr/mipsel-linux-gnu
# A 24Kc board's flags, less those Debian's hard-float glibc cannot link with.
TARGET_CFLAGS:=-Os -pipe -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt
TARGET_CXXFLAGS:=$(TARGET_CFLAGS)
TARGET_CPPFLAGS:=-I$(STAGING_DIR)/usr/include
# OpenWrt's compiler has the staging directory for its sysroot, where the
# linker finds the libraries a staged library needs (libpcap's); Debian's is
# told with -rpath-link.
TARGET_LDFLAGS:=-L$(STAGING_DIR)/usr/lib -znow -zrelro -Wl,-rpath-link=$(STAGING_DIR)/usr/lib:$(STAGING_DIR)/lib
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
LN:=ln -sf
NINJA:=ninja$(if $(JOBS), -j$(JOBS))
# Names of variables, less make's own with a % in them (%D, %F), which
# filter-out would take for patterns.
zeldtu_plain=$(foreach v,$(1),$(if $(findstring %,$(v)),,$(v)))
zeldtu_stand_in:=
zeldtu_check_before_recipe:=$(call zeldtu_plain,$(.VARIABLES)) zeldtu_check_before_recipe
