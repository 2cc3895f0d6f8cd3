// The controller's own message texts, in Chinese and English.
#include "valdris/motor_control.h"

namespace quorvel::valdris {

// The outer key is the language code and the inner key names the message; words in braces are
// placeholders for arguments passed by name, such as {addr} in home_start. Both languages hold the
// same keys and placeholders, and a new message needs an entry in each. set_language accepts just
// the codes found here, so adding a language block also makes its code selectable. The table is
// allocated and not deleted, so a message printed by another static object's destructor at program
// exit can still read it.
const MessageTable& _core_translations = *new MessageTable{
    {"zh",
     {
         {"can_init_ok", "CAN通信初始化成功！"},
         {"can_init_fail",
          "CAN通信初始化失败！检查驱动或者硬件是否连接正常！不要启动多个窗口！错误码：{code}"},
         {"can_init_exception", "CAN通信初始化异常：{err}"},
         {"can_library_missing",
          "CAN通信初始化失败：无法加载CAN适配器的驱动程序库 "
          "{library}。请先安装适配器的驱动程序库（PCAN-Basic），"
          "再启动服务器。详情：{err}"},
         {"can_no_interface",
          "CAN通信初始化失败：系统里没有 {interface} 接口（SocketCAN）。请接好CAN适配器、确认其驱动已加载，"
          "并用 ip link set {interface} up type can bitrate 500000 启用它。"},
         {"emergency_on", "紧急停止已激活！"},
         {"emergency_off", "紧急停止解除，恢复运动。"},
         {"emergency_block", "紧急停止状态，无法执行新的运动命令！"},
         {"emergency_ignore", "紧急停止状态下，忽略新命令：{data}"},
         {"ik_no_solution", "Step {step}: 无法找到逆解"},
         {"ik_time", "IK计算时间: {time}"},
         {"ik_points_insufficient", "规划数据点不足，无法完成直线运动"},
         {"ik_points_sufficient", "规划数据点充足，执行直线运动..."},
         {"zero_mode", "回零模式：{val}"},
         {"zero_dir", "回零方向：{val}"},
         {"zero_speed", "回零转速：{val}"},
         {"zero_timeout", "回零超时时间：{val}, 对应的值：{ival}"},
         {"zero_inf_speed", "无限位碰撞回零检测转速：{val}, 对应的值：{ival}"},
         {"zero_inf_current", "无限位碰撞回零检测电流：{val}, 对应的值：{ival} （重点!!! ）"},
         {"zero_inf_time", "无限位碰撞回零检测时间：{val}, 对应的值：{ival}"},
         {"zero_auto", "是否使能上电自动触发回零功能：{val}"},
         {"home_check_current", "检查电机 0x400 回零设置电流是否大于400..."},
         {"home_current_high", "电机 0x400 回零设置电流>400，保护关节，终止回零！"},
         {"home_current_ok", "电机 0x400 回零设置电流<=400，继续回零..."},
         {"degree_negative", "degree_list中有负数，请检查"},
         {"degree1_range", "电机1角度超出范围"},
         {"degree2_range", "电机2角度超出范围"},
         {"degree3_range", "电机3角度超出范围"},
         {"degree4_range", "电机4角度超出范围"},
         {"degree5_range", "电机5角度超出范围"},
         {"degree6_range", "电机6角度超出范围"},
         {"last_none", "last_degrees 包含 None 值，无法继续: {val}"},
         {"last_none_raise", "last_degrees 包含 None 值"},
         {"motors_no_move", "所有电机都不需要转动"},
         {"motor_no_solution", "Motor {idx}: 无解，需要调整加速度或者时间"},
         {"can_angle_lost", "因CAN总线阻塞，部分电机角度数据丢失，: {angles}，请稍后再试"},
         {"emergency_motor_ignore", "紧急停止状态下，电机{idx}启动命令被忽略"},
         {"home_start", "开始触发电机 {addr} 回零..."},
         {"post_home_move", "电机{idx}回零后额外运动到{angle}度"},
     }},
    {"en",
     {
         {"can_init_ok", "CAN communication initialized successfully!"},
         {"can_init_fail",
          "CAN communication initialization failed! Check driver or hardware connection! Do not "
          "start multiple windows! Error code: {code}"},
         {"can_init_exception", "CAN communication initialization exception: {err}"},
         {"can_library_missing",
          "CAN communication initialization failed: the CAN adapter's driver library {library} could not be "
          "loaded. Install the adapter's driver library (PCAN-Basic), then start the server again. Details: "
          "{err}"},
         {"can_no_interface",
          "CAN communication initialization failed: there is no {interface} interface (SocketCAN). Connect "
          "the "
          "CAN adapter, make sure its driver is loaded and bring the interface up with: ip link set "
          "{interface} "
          "up type can bitrate 500000"},
         {"emergency_on", "Emergency stop activated!"},
         {"emergency_off", "Emergency stop released, resuming motion."},
         {"emergency_block", "Emergency stop active, cannot execute new motion command!"},
         {"emergency_ignore", "Emergency stop active, ignoring new command: {data}"},
         {"ik_no_solution", "Step {step}: No IK solution found"},
         {"ik_time", "IK calculation time: {time}"},
         {"ik_points_insufficient", "Insufficient planning points, cannot complete linear motion"},
         {"ik_points_sufficient", "Sufficient planning points, executing linear motion..."},
         {"zero_mode", "Zero mode: {val}"},
         {"zero_dir", "Zero direction: {val}"},
         {"zero_speed", "Zero speed: {val}"},
         {"zero_timeout", "Zero timeout: {val}, value: {ival}"},
         {"zero_inf_speed", "Infinite zero speed: {val}, value: {ival}"},
         {"zero_inf_current", "Infinite zero current: {val}, value: {ival} (important!)"},
         {"zero_inf_time", "Infinite zero time: {val}, value: {ival}"},
         {"zero_auto", "Auto zero on power: {val}"},
         {"home_check_current", "Checking if motor 0x400 zero current > 400..."},
         {"home_current_high", "Motor 0x400 zero current > 400, protecting joint, aborting zero!"},
         {"home_current_ok", "Motor 0x400 zero current <= 400, continuing zero..."},
         {"degree_negative", "degree_list contains negative value, please check"},
         {"degree1_range", "Motor 1 angle out of range"},
         {"degree2_range", "Motor 2 angle out of range"},
         {"degree3_range", "Motor 3 angle out of range"},
         {"degree4_range", "Motor 4 angle out of range"},
         {"degree5_range", "Motor 5 angle out of range"},
         {"degree6_range", "Motor 6 angle out of range"},
         {"last_none", "last_degrees contains None, cannot continue: {val}"},
         {"last_none_raise", "last_degrees contains None"},
         {"motors_no_move", "No motors need to move"},
         {"motor_no_solution", "Motor {idx}: No solution, adjust acceleration or time"},
         {"can_angle_lost",
          "Some motor angle data lost due to CAN bus block: {angles}, please try again later"},
         {"emergency_motor_ignore", "Emergency stop active, motor {idx} start command ignored"},
         {"home_start", "Start homing motor {addr}..."},
         {"post_home_move", "Motor {idx} post-homing move to {angle} degrees"},
     }},
};

// Declaring the table extern before defining it states that it has external linkage, so another
// source file can reach it through the same declaration. Its keys are separate from those of
// _core_translations: home_timeout, which sequential_home_all prints with {addr} and {seconds}, is
// found only here, so a lookup has to consult both tables. As above, each key needs its text in
// both languages, and the table is not destroyed at exit.
extern const MessageTable& _fault_translations;

// Texts of the controller's own warnings beside the table above.
const MessageTable& _fault_translations = *new MessageTable{
    {"zh",
     {
         {"can_write_failed", "CAN写入失败（状态码：{code}），帧未发送；连续的失败只计数不再提示"},
         {"home_timeout", "电机 {addr} 在 {seconds} 秒内未报告回零完成，回零失败！"},
         {"emergency_unreached",
          "急停未送达机械臂！关节 {joints} 的驱动器没有收到停止命令，可能仍在运动：请立即切断机械臂电源！"},
     }},
    {"en",
     {
         {"can_write_failed",
          "CAN write failed (status {code}), frame not sent; further failures in a row are only "
          "counted"},
         {"home_timeout", "Motor {addr} did not report homed within {seconds} s, homing failed!"},
         {"emergency_unreached",
          "The emergency stop did not reach the arm! The drivers of joints {joints} did not get the stop "
          "command and may still be moving: cut the arm's power now!"},
     }},
};

}  // namespace quorvel::valdris
