# SPDX-License-Identifier: MIT
# Stand-in for OpenWrt's package.mk: BuildPackage records each package's
# fields and refuses a field or a variable this build does not know (a typo
# in a name is otherwise silently ignored); the targets run the recipe's
# steps as OpenWrt would, one at a time:
#   show          the variables and each package's fields and install commands
#   prepare configure compile install
#   installdev    Build/InstallDev into the staging directory
#   ipkg-NAME     the package NAME's install into $(WORK)/ipkg/NAME
zeldtu_package_mk_start:=$(call zeldtu_plain,$(.VARIABLES))
PKG_BUILD_DIR?=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR?=$(PKG_BUILD_DIR)/ipkg-install

# What a package Makefile may set, beyond its own ZELDTU_ variables.
zeldtu_recipe_variables:=PKG_NAME PKG_VERSION PKG_RELEASE PKG_LICENSE PKG_LICENSE_FILES PKG_MAINTAINER \
	PKG_SOURCE PKG_SOURCE_URL PKG_SOURCE_PROTO PKG_SOURCE_VERSION PKG_SOURCE_DATE PKG_HASH PKG_MIRROR_HASH \
	PKG_CPE_ID PKG_FILE_DEPENDS PKG_BUILD_DEPENDS PKG_BUILD_PARALLEL PKG_USE_NINJA PKG_INSTALL PKG_FIXUP PKG_FLAGS \
	PKG_BUILD_DIR PKG_INSTALL_DIR CMAKE_INSTALL CMAKE_OPTIONS CMAKE_BINARY_SUBDIR CMAKE_SOURCE_SUBDIR \
	EXTRA_CFLAGS EXTRA_CPPFLAGS EXTRA_LDFLAGS TARGET_CFLAGS TARGET_CXXFLAGS TARGET_LDFLAGS TARGET_CPPFLAGS
zeldtu_package_fields:=SECTION CATEGORY SUBMENU TITLE URL DEPENDS EXTRA_DEPENDS ABI_VERSION PROVIDES \
	CONFLICTS VARIANT DEFAULT_VARIANT DEFAULT HIDDEN MENU MAINTAINER PKGARCH USERID VERSION NAME
zeldtu_steps:=Build/Prepare Build/Configure Build/Compile Build/Install Build/InstallDev
zeldtu_package_parts:=description conffiles config install preinst postinst prerm postrm

zeldtu_packages:=
zeldtu_errors:=

define BuildPackage
$(foreach f,$(zeldtu_package_fields),$(eval undefine $(f)))
$(eval zeldtu_before_fields:=$(call zeldtu_plain,$(.VARIABLES)))
$(eval $(Package/$(1)))
$(foreach v,$(filter-out $(zeldtu_before_fields) zeldtu_before_fields $(zeldtu_package_fields),$(call zeldtu_plain,$(.VARIABLES))),\
	$(eval zeldtu_errors+=Package/$(1):unknown-field:$(v)))
$(foreach f,TITLE SECTION CATEGORY,$(if $($(f)),,$(eval zeldtu_errors+=Package/$(1):no-$(f))))
$(if $(Package/$(1)/install),,$(eval zeldtu_errors+=Package/$(1)/install:missing))
$(foreach f,$(zeldtu_package_fields),$(eval zeldtu_pkg_$(1)_$(f):=$($(f))))
$(eval zeldtu_packages+=$(1))
endef

# A package the feed may carry names its licence, the files that hold it and
# who looks after it (the packages feed's own checks refuse it otherwise).
$(foreach v,PKG_LICENSE PKG_LICENSE_FILES PKG_MAINTAINER,$(if $(strip $($(v))),,$(eval zeldtu_errors+=no-$(v))))

# Variables the recipe defined that neither it may set nor a stand-in set,
# looked at once every package is built.
zeldtu_recipe_defined=$(filter-out $(zeldtu_check_before_recipe) $(zeldtu_stand_in) zeldtu_% \
	$(zeldtu_recipe_variables) $(zeldtu_package_fields) $(zeldtu_steps) \
	$(foreach p,$(zeldtu_packages),Package/$(p) $(addprefix Package/$(p)/,$(zeldtu_package_parts))),$(call zeldtu_plain,$(.VARIABLES)))
zeldtu_unknown=$(foreach v,$(zeldtu_recipe_defined),$(if $(filter ZELDTU_%,$(v)),,\
	$(if $(filter file override,$(origin $(v))),unknown-variable:$(v))))

Build/Prepare/Default=$(INSTALL_DIR) $(PKG_BUILD_DIR)
Build/Prepare=$(Build/Prepare/Default)
Build/Configure=$(Build/Configure/Default)
Build/Compile=$(Build/Compile/Default)
Build/Install=$(Build/Install/Default)
zeldtu_stand_in+=$(filter-out $(zeldtu_package_mk_start) zeldtu_package_mk_start,$(.VARIABLES))

.PHONY: verify show prepare configure compile install installdev
verify:
	@$(if $(strip $(zeldtu_errors) $(zeldtu_unknown)),\
		echo "recipe: $(strip $(zeldtu_errors) $(zeldtu_unknown))"; exit 1)
	@echo "recipe: packages $(strip $(zeldtu_packages)), no unknown variable or field"
show: verify
	@echo "PKG_NAME=$(PKG_NAME) PKG_VERSION=$(PKG_VERSION) PKG_RELEASE=$(PKG_RELEASE) CMAKE_INSTALL=$(CMAKE_INSTALL)"
	@echo "CMAKE_OPTIONS=$(strip $(CMAKE_OPTIONS))"
	@echo "PKG_LICENSE=$(PKG_LICENSE) PKG_LICENSE_FILES=$(PKG_LICENSE_FILES)"
	@echo "PKG_MAINTAINER=$(PKG_MAINTAINER)"
	@echo "PKG_FILE_DEPENDS=$(strip $(PKG_FILE_DEPENDS))"
	@$(foreach p,$(zeldtu_packages),echo "package $(p): $(strip $(foreach f,$(zeldtu_package_fields),$(if $(strip $(zeldtu_pkg_$(p)_$(f))),$(f)=$(zeldtu_pkg_$(p)_$(f)))))";)
	$(info Build/InstallDev:$(call Build/InstallDev,$(STAGING_DIR)))
	$(foreach p,$(zeldtu_packages),$(info Package/$(p)/install:$(call Package/$(p)/install,$(WORK)/ipkg/$(p))))
prepare: verify
	$(Build/Prepare)
configure: verify
	$(Build/Configure)
compile: verify
	$(Build/Compile)
install: verify
	$(Build/Install)
installdev: verify
	$(call Build/InstallDev,$(STAGING_DIR))
ipkg-%: verify
	$(call Package/$*/install,$(WORK)/ipkg/$*)
