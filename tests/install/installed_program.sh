#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed program as a
# user would, where it cannot reach the build or the source tree:
#   installed_program.sh <build dir> <source dir> <port_exchange> <picture.png>
# The package must hold the program, its plug-ins, the IK library, the page,
# the robot models and the icon, and no installed file may name either tree.
# The program then runs in a private mount namespace whose view of both
# trees is an empty folder (where the machine allows one; else from a copy of
# the prefix in a fresh folder), on the simulated arm under Xvfb: Start is
# clicked, a client passes a short exchange over the control port, and the
# process must end within 1 s of File > Exit (window_shot.sh "exchange").
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
exchange=$(realpath "$3")
picture=$4
work=$(mktemp -d /tmp/quorvel-installed.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; exit 1; }
for file in bin/Quorvel1 lib/libvaldris.so lib/libquorvel_viz_tab.so share/Quorvel1/ik_solver/libmervane.so \
            share/Quorvel1/web/index.html share/Quorvel1/web/dist/app.js share/Quorvel1/web/dist/qwebchannel.js \
            share/Quorvel1/web/assets share/Quorvel1/assets/logo.png share/Quorvel1/translations/qt_zh_CN.qm; do
  [ -e "$prefix/$file" ] || { echo "the package lacks $file"; exit 1; }
done
echo "installed: $(find "$prefix" -type f | wc -l) files, $(du -sh "$prefix" | cut -f1)"
if grep -rlaF -e "$build" -e "$source" "$prefix"; then
  echo "these installed files name the build tree ($build) or the source tree ($source)"
  exit 1
fi

launch=$work/launch
if unshare -m --propagation private true 2>/dev/null; then
  echo "running the installed program with the build and source trees covered"
  cover="mount -t tmpfs -o ro,size=4k none '$source'"
  case "$build/" in "$source"/*) ;; *) cover="$cover && mount -t tmpfs -o ro,size=4k none '$build'" ;; esac
  cat > "$launch" <<LAUNCH
#!/usr/bin/env bash
cd "$work"
exec unshare -m --propagation private bash -c "$cover && exec '$prefix/bin/Quorvel1'"
LAUNCH
else
  # No private mounts here: the prefix moves to a fresh folder, so nothing
  # can lean on where it was installed, and the check above stands for the
  # trees.
  echo "no private mount namespace here: running a moved copy of the installed program"
  mv "$prefix" "$work/moved"
  printf '#!/usr/bin/env bash\ncd "%s"\nexec "%s/moved/bin/Quorvel1"\n' "$work" "$work" > "$launch"
fi
chmod +x "$launch"
QUORVEL_PORT_EXCHANGE=$exchange "$source/tests/gui/window_shot.sh" "$launch" "$picture" exchange
