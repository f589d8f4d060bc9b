# SPDX-License-Identifier: MIT
# Stand-in for Buildroot's cmake-package: a package's variables, refused
# where its .mk sets one the infrastructure does not read (a typo in a name
# is otherwise silently ignored), and its steps as make targets
# (<package>-show, -rsync, -configure, -build, -install-staging,
# -install-target) running the commands Buildroot runs.  The toolchain file
# is made from this directory's toolchainfile.cmake.in, written for Debian's
# mipsel cross compiler as Buildroot writes its own for its toolchain.  The
# packages in <PKG>_DEPENDENCIES are installed to staging before the
# configure step (each needs a <dep>-install-staging rule of the stand-in's).

# What a package's .mk may set (the generic and the CMake infrastructure's).
zeldtu_br_suffixes:=VERSION SITE SITE_METHOD SOURCE SUBDIR STRIP_COMPONENTS EXTRA_DOWNLOADS PATCH \
	GIT_SUBMODULES GIT_LFS DL_OPTS LICENSE LICENSE_FILES REDISTRIBUTE IGNORE_CVES \
	CPE_ID_VENDOR CPE_ID_PRODUCT CPE_ID_VERSION CPE_ID_UPDATE CPE_ID_PREFIX CPE_ID_VALID \
	INSTALL_STAGING INSTALL_TARGET INSTALL_IMAGES DEPENDENCIES PROVIDES \
	OVERRIDE_SRCDIR OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS SUPPORTS_IN_SOURCE_BUILD CMAKE_BACKEND \
	CONF_ENV CONF_OPTS MAKE_ENV MAKE_OPTS BUILD_ENV BUILD_OPTS \
	INSTALL_OPTS INSTALL_STAGING_OPTS INSTALL_TARGET_OPTS \
	CONFIGURE_CMDS BUILD_CMDS INSTALL_STAGING_CMDS INSTALL_TARGET_CMDS \
	PRE_CONFIGURE_HOOKS POST_CONFIGURE_HOOKS PRE_BUILD_HOOKS POST_BUILD_HOOKS POST_PATCH_HOOKS \
	POST_RSYNC_HOOKS POST_INSTALL_STAGING_HOOKS POST_INSTALL_TARGET_HOOKS \
	USERS PERMISSIONS DEVICES EXCLUDES KEEP_PY_FILES

cmake-package=$(call zeldtu-cmake-package,$(pkgname),$(call UPPERCASE,$(pkgname)))

define zeldtu-cmake-package
$(2)_SUPPORTS_IN_SOURCE_BUILD ?= YES
$(2)_SRCDIR = $$(BUILD_DIR)/$(1)-$$($(2)_VERSION)
ifeq ($$($(2)_SUPPORTS_IN_SOURCE_BUILD),YES)
$(2)_BUILDDIR = $$($(2)_SRCDIR)
else
$(2)_BUILDDIR = $$($(2)_SRCDIR)/buildroot-build
endif
$(2)_BUILD_OPTS ?= -- $$($(2)_MAKE_OPTS)
$(2)_UNKNOWN := $$(filter-out $$(addprefix $(2)_,$$(zeldtu_br_suffixes) SRCDIR BUILDDIR UNKNOWN),$$(filter $(2)_%,$$(.VARIABLES)))
ifneq ($$($(2)_SITE_METHOD),local)
$(2)_UNKNOWN += $(2)_SITE_METHOD=$$($(2)_SITE_METHOD)(the stand-in copies local sources only)
endif

.PHONY: $(1)-verify $(1)-show $(1)-rsync $(1)-configure $(1)-build $(1)-install-staging $(1)-install-target
$(1)-verify:
	@$$(if $$(strip $$($(2)_UNKNOWN)),echo "$(1).mk: unknown variables: $$(strip $$($(2)_UNKNOWN))"; exit 1)
	@$$(if $$(and $$($(2)_VERSION),$$($(2)_SITE)),,echo "$(1).mk: no $(2)_VERSION or $(2)_SITE"; exit 1)
	@$$(if $$(and $$($(2)_LICENSE),$$($(2)_LICENSE_FILES)),,echo "$(1).mk: no $(2)_LICENSE or $(2)_LICENSE_FILES (legal-info says unknown)"; exit 1)
$(1)-show: $(1)-verify
	@echo "$(2)_VERSION=$$($(2)_VERSION) $(2)_SITE_METHOD=$$($(2)_SITE_METHOD) $(2)_INSTALL_STAGING=$$($(2)_INSTALL_STAGING)"
	@echo "$(2)_SITE=$$($(2)_SITE)"
	@echo "$(2)_CONF_OPTS=$$(strip $$($(2)_CONF_OPTS))"
	@echo "$(2)_LICENSE=$$(or $$($(2)_LICENSE),unknown) $(2)_LICENSE_FILES=$$($(2)_LICENSE_FILES)"
	@echo "$(2)_DEPENDENCIES=$$(strip $$($(2)_DEPENDENCIES))"

# Buildroot copies local sources with rsync; here tar, with the same
# exclusions (rsync's anchored /name as tar's ./name).
$(1)-rsync: $(1)-verify
	rm -rf $$($(2)_SRCDIR) && mkdir -p $$($(2)_SRCDIR)
	tar -C $$($(2)_SITE) $$(patsubst /%,--exclude=./%,$$(filter-out --exclude,$$(subst ',,$$($(2)_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS) $$(RSYNC_VCS_EXCLUSIONS)))) \
		-cf - . | tar -C $$($(2)_SRCDIR) -xf -

# The command line from Buildroot's package/pkg-cmake.mk (the target
# package's configure step), with its "Unix Makefiles" backend.
$(1)-configure: $(1)-verify $$(TOOLCHAIN_FILE) $$(addsuffix -install-staging,$$($(2)_DEPENDENCIES))
	(mkdir -p $$($(2)_BUILDDIR) && \
	cd $$($(2)_BUILDDIR) && \
	rm -f CMakeCache.txt && \
	PATH=$$(BR_PATH) \
	$$(if $$(BR2_INSTALL_LIBSTDCPP),,CXX=/bin/false) \
	$$($(2)_CONF_ENV) $$(BR2_CMAKE) $$($(2)_SRCDIR) \
		-G"Unix Makefiles" \
		-DCMAKE_MAKE_PROGRAM="make" \
		-DCMAKE_TOOLCHAIN_FILE="$$(TOOLCHAIN_FILE)" \
		-DCMAKE_INSTALL_PREFIX="/usr" \
		-DCMAKE_INSTALL_RUNSTATEDIR="/run" \
		-DCMAKE_COLOR_MAKEFILE=OFF \
		-DBUILD_DOC=OFF \
		-DBUILD_DOCS=OFF \
		-DBUILD_EXAMPLE=OFF \
		-DBUILD_EXAMPLES=OFF \
		-DBUILD_TEST=OFF \
		-DBUILD_TESTS=OFF \
		-DBUILD_TESTING=OFF \
		-DBUILD_SHARED_LIBS=$$(if $$(BR2_STATIC_LIBS),OFF,ON) \
		$$($(2)_CONF_OPTS) \
	)

# From the same file: build, staging and target installs.
$(1)-build: $(1)-verify
	$$(TARGET_MAKE_ENV) $$($(2)_BUILD_ENV) $$(BR2_CMAKE) --build $$($(2)_BUILDDIR) -j$$(PARALLEL_JOBS) $$($(2)_BUILD_OPTS)
$(1)-install-staging: $(1)-verify
	$$(if $$(filter YES,$$($(2)_INSTALL_STAGING)),$$(TARGET_MAKE_ENV) $$($(2)_BUILD_ENV) DESTDIR=$$(STAGING_DIR) $$(BR2_CMAKE) --install $$($(2)_BUILDDIR) $$($(2)_INSTALL_STAGING_OPTS),@echo "$(1): no staging install")
$(1)-install-target: $(1)-verify
	$$(TARGET_MAKE_ENV) $$($(2)_BUILD_ENV) DESTDIR=$$(TARGET_DIR) $$(BR2_CMAKE) --install $$($(2)_BUILDDIR) $$($(2)_INSTALL_TARGET_OPTS)
endef
