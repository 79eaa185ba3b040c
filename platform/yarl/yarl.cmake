mirvel_platform_lib(yarl DEPS kest)
